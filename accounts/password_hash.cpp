#include "accounts/password_hash.hpp"

#include <sodium.h>

#include "accounts/token.hpp"

namespace velk::accounts {

std::optional<std::string> HashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return std::nullopt;
  // libsodium ends the string with a zero byte, so only the used part of the buffer is copied.
  return std::string(out);
}

bool VerifyPassword(std::string_view password, const std::string& hash) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& DummyHash() {
  // The first call pays for one hashing; concurrent first calls wait for it. The random token is
  // not kept, so nobody knows a password for it.
  static const std::string hash = HashPassword(NewToken(kSessionTokenBytes)).value_or(std::string());
  return hash;
}

}  // namespace velk::accounts
