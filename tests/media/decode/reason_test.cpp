/*
 * Checks that OneLine reduces a library's message to a short single line: the first line, trimmed,
 * with control bytes blanked and the length bounded, or the fallback if nothing is left.
 */
#include "media/decode/reason.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_name.hpp"

namespace velk::media::decode {
namespace {

struct ReasonCase {
  std::string name;
  std::string text;
  std::string reason;
};

std::ostream& operator<<(std::ostream& out, const ReasonCase& c) { return out << c.name; }

class OneLineTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(OneLineTest, ShortSingleLineWithoutControlBytes) {
  EXPECT_EQ(OneLine(GetParam().text, "fallback"), GetParam().reason);
}

// The bound is 200 bytes, not characters. With 199 x's the two-byte é would end at byte 201, so it
// is dropped whole; with 198 it ends at byte 200 and stays. A blank first line gives the fallback
// even when text follows.
INSTANTIATE_TEST_SUITE_P(
    Messages, OneLineTest,
    ::testing::Values(
        ReasonCase{"first_line_only", "VipsJpeg: Premature end\nVipsJpeg: more\n", "VipsJpeg: Premature end"},
        ReasonCase{"trimmed", "  \t spaced out \r\n", "spaced out"},
        ReasonCase{"control_bytes_blanked", std::string("bad\x1b[31m\x7f\0end", 14), "bad [31m  end"},
        ReasonCase{"empty_gives_fallback", "", "fallback"},
        ReasonCase{"blank_first_line_gives_fallback", "\nsecond line", "fallback"},
        ReasonCase{"bounded", std::string(500, 'x'), std::string(200, 'x')},
        ReasonCase{"bounded_before_a_split_character", std::string(199, 'x') + "\u00e9tage", std::string(199, 'x')},
        ReasonCase{"bounded_after_a_whole_character", std::string(198, 'x') + "\u00e9tage",
                   std::string(198, 'x') + "\u00e9"}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::media::decode
