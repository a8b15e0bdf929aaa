/*
 * Makes, hashes and checks the tokens that sessions and share links are known by, using libsodium.
 * NewToken's output passes LooksLikeToken for both token sizes, and TokenHash gives the form that
 * is stored and searched for.
 */
#include "accounts/token.hpp"

#include <sodium.h>

#include <vector>

namespace velk::accounts {

std::string NewToken(std::size_t bytes) {
  // Picks the fastest implementations and seeds nothing of its own: the generator is the kernel's.
  [[maybe_unused]] const int ready = sodium_init();
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // The encoded length counts a closing NUL: 16 bytes need 22 characters and 32 bytes need 43,
  // plus one. The resize below cuts that NUL off.
  std::string text(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw.data(), raw.size());
  text.resize(text.find('\0'));
  return text;
}

std::string TokenHash(std::string_view token) {
  std::string hash(crypto_generichash_BYTES, '\0');
  // No key is used, so equal tokens always give equal hashes and a row can be found by its hash.
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return hash;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool LooksLikeToken(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velk::accounts
