#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::accounts {

/// Random bytes behind a session token (256 bits) and a share token (128 bits).
inline constexpr std::size_t kSessionTokenBytes = 32;
inline constexpr std::size_t kShareTokenBytes = 16;

/// `bytes` random bytes from the system's generator as unpadded URL-safe base64: safe in a cookie and a path.
std::string NewToken(std::size_t bytes);

/// The 32-byte BLAKE2b hash under which a token is stored; the token itself is never stored.
std::string TokenHash(std::string_view token);

/// Compares two strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

/// True when `text` could be a token: 1 to 64 characters of the URL-safe base64 alphabet.
bool LooksLikeToken(std::string_view text);

}  // namespace velk::accounts
