/*
 * Feeds field values to ParseKey and compares the key it returns, with nullopt for a refusal. A
 * value is either one double-quoted string, whose escaped quotes and backslashes are undone, or a
 * bare key without spaces, commas or quotes.
 */
#include "module/idempotency/idempotency_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velk::idempotency {
namespace {

struct KeyCase {
  std::string name;
  std::string field_value;
  std::optional<std::string> key;  // nullopt: refused
};

TEST(IdempotencyKey, ParsesStringsAndBareKeys) {
  // The limit counts the key without its quotes: kMaxKeyLength letters pass in both forms, and one
  // more k is refused in both.
  const std::string longest(kMaxKeyLength, 'k');
  // The control-byte row splits its literal because b is a hex digit, so \x01b would be read as a
  // single escape.
  const std::vector<KeyCase> cases = {
      {"uuid as a string", R"("8e03978e-40d5-43e8-bc93-6894a57f9324")", "8e03978e-40d5-43e8-bc93-6894a57f9324"},
      {"bare uuid", "8e03978e-40d5-43e8-bc93-6894a57f9324", "8e03978e-40d5-43e8-bc93-6894a57f9324"},
      {"surrounding spaces", "  \"abc\"\t", "abc"},
      {"space inside a string", R"("a b")", "a b"},
      {"escaped quote and backslash", R"("a\"b\\c")", "a\"b\\c"},
      {"longest string", "\"" + longest + "\"", longest},
      {"longest bare", longest, longest},
      {"empty string", R"("")", std::nullopt},
      {"empty value", "", std::nullopt},
      {"string too long", "\"" + longest + "k\"", std::nullopt},
      {"bare too long", longest + "k", std::nullopt},
      {"unterminated string", R"("abc)", std::nullopt},
      {"other escape", R"("a\nb")", std::nullopt},
      {"parameter after the string", R"("abc";a=1)", std::nullopt},
      {"two strings", R"("a", "b")", std::nullopt},
      {"control byte in a string",
       "\"a\x01"
       "b\"",
       std::nullopt},
      {"non-ASCII in a string", "\"caf\xc3\xa9\"", std::nullopt},
      {"space in a bare key", "a b", std::nullopt},
      {"list in a bare key", "a,b", std::nullopt},
      {"quote inside a bare key", "a\"b", std::nullopt},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(ParseKey(c.field_value), c.key) << c.name;
}

}  // namespace
}  // namespace velk::idempotency
