#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::accounts {

/// Longest password accepted; a longer one is refused before any hashing.
inline constexpr std::size_t kMaxPasswordBytes = 4096;

/// The Argon2id hash of `password` in libsodium's string form (salt and limits inside), with the interactive
/// limits; nullopt when the hashing could not get its memory.
std::optional<std::string> HashPassword(std::string_view password);

/// True when `password` matches `hash` (a HashPassword string). A malformed hash matches nothing.
bool VerifyPassword(std::string_view password, const std::string& hash);

/// A hash of a random password, made once: verified against when a name is unknown, so that a wrong name costs
/// the time a wrong password does.
const std::string& DummyHash();

}  // namespace velk::accounts
