/*
 * Pins the helpers to ASCII: bytes 0x80 to 0xFF are neither letters nor digits and keep their
 * value in both case mappings, so UTF-8 sequences survive them, and IsDigits asks for at least one
 * digit.
 */
#include "platform/ascii/ascii.hpp"

#include <gtest/gtest.h>

namespace velk::ascii {
namespace {

TEST(Ascii, BytesAboveAsciiAreNeitherLettersNorDigits) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_FALSE(IsAlnum(c)) << b;
    EXPECT_EQ(ToLower(c), c) << b;
    EXPECT_EQ(ToUpper(c), c) << b;
  }
  EXPECT_EQ(ToLower("Content-TYPE \xC3\x9C"), "content-type \xC3\x9C");
  EXPECT_EQ(ToUpper("get\xC3\xBC"), "GET\xC3\xBC");
}

TEST(Ascii, DigitsMeansOneOrMoreAndNothingElse) {
  EXPECT_TRUE(IsDigits("0"));
  EXPECT_TRUE(IsDigits("0123456789"));
  EXPECT_FALSE(IsDigits(""));
  EXPECT_FALSE(IsDigits("+1"));
  EXPECT_FALSE(IsDigits("1 "));
  EXPECT_FALSE(IsDigits("\xD9\xA1"));  // an Arabic-Indic one
}

}  // namespace
}  // namespace velk::ascii
