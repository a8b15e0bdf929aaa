/*
 * Checks the pieces that accounts are built from: password hashes, random tokens, user names, and
 * the text forms of roles and storage lists. Password hashes are salted and can be checked only
 * through VerifyPassword, whereas a token's hash is repeatable and can be compared directly. The
 * remaining tests are tables of accepted and refused input, with most cases placed at a limit or
 * on malformed bytes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "accounts/password_hash.hpp"
#include "accounts/token.hpp"
#include "accounts/user.hpp"
#include "accounts/user_name.hpp"

namespace velk::accounts {
namespace {

TEST(PasswordHash, RoundTripsAndRefusesOtherPasswords) {
  const auto hash = HashPassword("correct horse");
  // Hashing can fail and then yields nullopt; the assertion ends the test before the dereferences
  // below.
  ASSERT_TRUE(hash.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
  EXPECT_EQ(hash->find("correct horse"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("correct horse", *hash));
  EXPECT_FALSE(VerifyPassword("correct horsf", *hash));
  EXPECT_FALSE(VerifyPassword("", *hash));
  // Salted: the same password hashes differently each time, and each verifies.
  const auto again = HashPassword("correct horse");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*hash, *again);
  EXPECT_TRUE(VerifyPassword("correct horse", *again));
}

TEST(PasswordHash, MalformedHashesMatchNothing) {
  // The last one has the right layout but empty salt and digest fields; even an empty password
  // must not match it.
  for (const std::string hash : {"", "plain", "$argon2id$v=19$m=1,t=1,p=1$$"}) EXPECT_FALSE(VerifyPassword("", hash));
  EXPECT_FALSE(DummyHash().empty());
  // The dummy is no hash of the empty password, so a blank login cannot match it.
  EXPECT_FALSE(VerifyPassword("", DummyHash()));
}

TEST(Token, IsRandomURLSafeAndStoredOnlyAsItsHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = NewToken(kSessionTokenBytes);
    // Each base64 character carries 6 bits: 256 / 6 is 42.7, rounded up to 43. In the same way 128
    // bits give 22 below.
    EXPECT_EQ(token.size(), 43u);  // 256 bits in unpadded base64
    EXPECT_TRUE(LooksLikeToken(token)) << token;
    // The insert reports false for a token already drawn, so a repeat among the 50 fails here.
    EXPECT_TRUE(seen.insert(token).second);
    const std::string hash = TokenHash(token);
    EXPECT_EQ(hash.size(), 32u);
    // Unlike a password hash this one has no salt, so hashing a presented token again gives the
    // stored value.
    EXPECT_EQ(hash, TokenHash(token));
    EXPECT_EQ(hash.find(token), std::string::npos);
  }
  EXPECT_EQ(NewToken(kShareTokenBytes).size(), 22u);  // 128 bits
  EXPECT_NE(TokenHash("a"), TokenHash("b"));
}

TEST(Token, ComparisonAndShape) {
  // These check the answers, not the timing: a difference at the end, in the length and at the
  // start must each be found.
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("xbc", "abc"));
  // The explicit length 3 keeps the NUL and the "b" after it; without it the string would end at
  // "a".
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a/b", "a%2Fb", "a.b", "a=", std::string(65, 'a'), std::string("a\0b", 3)})
    EXPECT_FALSE(LooksLikeToken(bad)) << bad;
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct NameCase {
  std::string name;
  bool valid;
};

// The limit of 64 counts characters, not bytes: 64 two-byte letters pass with 128 bytes and 65
// fail. Control characters and invalid UTF-8 are refused at any length.
TEST(UserName, Rules) {
  for (const NameCase& c : {
           NameCase{"alice", true}, NameCase{"Ana María", true},
           NameCase{"\xE5\xBC\xA0\xE4\xBC\x9F", true},                                    // two CJK characters
           NameCase{std::string(64, 'a'), true}, NameCase{Repeat("\xC3\xA9", 64), true},  // 64 characters in 128 bytes
           NameCase{Repeat("\xC3\xA9", 65), false}, NameCase{"", false}, NameCase{std::string(65, 'a'), false},
           NameCase{"tab\there", false}, NameCase{"new\nline", false}, NameCase{std::string("nul\0", 4), false},
           NameCase{"del\x7f", false}, NameCase{"c1\xC2\x85", false},  // NEL
           NameCase{"bad\xC3", false},                                 // cut sequence
           NameCase{"\xC0\xAF", false},                                // overlong "/"
           NameCase{"\xED\xA0\x80", false},                            // a surrogate
       }) {
    // WhyNotUserName returns a reason for a refusal, so an empty result means the name is valid.
    EXPECT_EQ(!WhyNotUserName(c.name).has_value(), c.valid) << "\"" << c.name << "\"";
  }
}

TEST(UserStorages, TextRoundTrip) {
  // No list and an empty list are different values and must stay so in both directions: nullopt
  // stays nullopt, while an empty vector becomes empty text.
  EXPECT_EQ(StoragesText(std::nullopt), std::nullopt);
  EXPECT_EQ(StoragesText(std::vector<std::uint64_t>{}), "");
  EXPECT_EQ(StoragesText(std::vector<std::uint64_t>{1, 3}), "1,3");
  EXPECT_EQ(ParseStoragesText(std::nullopt), std::nullopt);
  EXPECT_EQ(ParseStoragesText(std::string("")), std::vector<std::uint64_t>{});
  EXPECT_EQ(ParseStoragesText(std::string("1,3")), (std::vector<std::uint64_t>{1, 3}));
  // A piece that is not a number is skipped and the ids around it are kept.
  EXPECT_EQ(ParseStoragesText(std::string("1,x,3")), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(ParseRole("admin"), Role::kAdmin);
  EXPECT_EQ(ParseRole("viewer"), Role::kViewer);
  // Role names match in exact case; anything else gives no role instead of a default.
  EXPECT_EQ(ParseRole("Admin"), std::nullopt);
}

}  // namespace
}  // namespace velk::accounts
