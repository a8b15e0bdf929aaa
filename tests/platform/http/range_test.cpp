/*
 * Checks the parsing of a Range header against a file size, and the merging of the resulting byte
 * ranges. A parse gives either a list of start and length pairs or an error that tells bad syntax
 * from ranges that miss the file. Both parts are table-driven: a case holds the input and the
 * exact result, and one test body per table compares them.
 */
#include "platform/http/range.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::http {
namespace {

using Result = std::variant<std::vector<ByteRange>, RangeError>;

struct RangeCase {
  std::string name;
  std::string header;
  std::uint64_t size;
  // Either the ranges in the order the header lists them, not sorted or merged, or the error.
  Result expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the case in failure
// messages.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.header << " / " << c.size; }

class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, Parses) {
  const RangeCase& c = GetParam();
  const Result got = ParseRange(c.header, c.size);
  // Has to be fatal: with different alternatives held, the std::get calls below would throw.
  ASSERT_EQ(got.index(), c.expected.index()) << c.header;
  if (const auto* ranges = std::get_if<std::vector<ByteRange>>(&c.expected)) {
    const auto& got_ranges = std::get<std::vector<ByteRange>>(got);
    // Also fatal, since the loop indexes got_ranges up to the expected size.
    ASSERT_EQ(got_ranges.size(), ranges->size());
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      EXPECT_EQ(got_ranges[i].start, (*ranges)[i].start) << "range " << i;
      EXPECT_EQ(got_ranges[i].length, (*ranges)[i].length) << "range " << i;
    }
  } else {
    EXPECT_EQ(std::get<RangeError>(got), std::get<RangeError>(c.expected));
  }
}

using Ranges = std::vector<ByteRange>;
constexpr auto kInvalid = RangeError::kInvalid;
constexpr auto kNoOverlap = RangeError::kNoOverlap;

// Header ends are inclusive, results are lengths: for size 10, bytes=5-100 is clamped to end at
// byte 9 and gives {5, 5}, and bytes=-3 gives {7, 3}. An empty header gives an empty list, not an
// error. Ranges past the end are dropped, and kNoOverlap results only when none is left. Bad
// syntax wins over that, so bytes=20-,1-x is kInvalid.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRangeTest,
    ::testing::Values(
        RangeCase{"Empty", "", 10, Ranges{}}, RangeCase{"Closed", "bytes=0-4", 10, Ranges{{0, 5}}},
        RangeCase{"SingleByte", "bytes=3-3", 10, Ranges{{3, 1}}},
        RangeCase{"OpenEnded", "bytes=7-", 10, Ranges{{7, 3}}},
        RangeCase{"EndClamped", "bytes=5-100", 10, Ranges{{5, 5}}}, RangeCase{"Suffix", "bytes=-3", 10, Ranges{{7, 3}}},
        RangeCase{"SuffixLongerThanFile", "bytes=-30", 10, Ranges{{0, 10}}},
        RangeCase{"SuffixZero", "bytes=-0", 10, kNoOverlap},
        RangeCase{"Several", "bytes=0-1,4-5,-2", 10, Ranges{{0, 2}, {4, 2}, {8, 2}}},
        RangeCase{"Overlapping", "bytes=0-5,3-8", 10, Ranges{{0, 6}, {3, 6}}},
        RangeCase{"Blanks", "bytes= 0-1 ,\t 3 - 4 ,, ", 10, Ranges{{0, 2}, {3, 2}}},
        RangeCase{"PastEndDropped", "bytes=0-1,20-30", 10, Ranges{{0, 2}}},
        RangeCase{"StartAtSize", "bytes=10-", 10, kNoOverlap},
        RangeCase{"AllPastEnd", "bytes=20-30,40-", 10, kNoOverlap}, RangeCase{"EmptyFile", "bytes=0-", 0, kNoOverlap},
        RangeCase{"SuffixOfEmptyFile", "bytes=-5", 0, kNoOverlap}, RangeCase{"NoPrefix", "0-4", 10, kInvalid},
        RangeCase{"OtherUnit", "items=0-4", 10, kInvalid}, RangeCase{"NoDash", "bytes=5", 10, kInvalid},
        RangeCase{"EndBeforeStart", "bytes=5-2", 10, kInvalid}, RangeCase{"NotDigits", "bytes=a-b", 10, kInvalid},
        RangeCase{"SignedStart", "bytes=+1-2", 10, kInvalid}, RangeCase{"NegativeSuffix", "bytes=--3", 10, kInvalid},
        RangeCase{"DashOnly", "bytes=-", 10, kInvalid},
        RangeCase{"Overflow", "bytes=0-99999999999999999999", 10, kInvalid},
        RangeCase{"OneBadAmongGood", "bytes=0-1,x-2", 10, kInvalid},
        RangeCase{"BadAfterPastEnd", "bytes=20-,1-x", 10, kInvalid}),
    velk::testing::CaseName());

struct CoalesceCase {
  std::string name;
  Ranges ranges;
  Ranges expected;
};

void PrintTo(const CoalesceCase& c, std::ostream* os) { *os << c.name; }

class CoalesceRangesTest : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(CoalesceRangesTest, MergesOverlappingAndAdjacent) {
  const CoalesceCase& c = GetParam();
  EXPECT_EQ(CoalesceRanges(c.ranges), c.expected);
}

// Results are sorted by start. Ranges merge when they touch: {0, 2} and {2, 2} become {0, 4}, but
// {0, 2} and {3, 2} stay apart because byte 2 is in neither. A contained range must not pull the
// end back: {0, 5} reaches byte 4, {1, 2} changes nothing, and {4, 6} then extends the result to
// {0, 10}.
INSTANTIATE_TEST_SUITE_P(
    Table, CoalesceRangesTest,
    ::testing::Values(CoalesceCase{"None", {}, {}}, CoalesceCase{"OneKept", {{5, 3}}, {{5, 3}}},
                      CoalesceCase{"DisjointKept", {{0, 2}, {4, 2}, {8, 2}}, {{0, 2}, {4, 2}, {8, 2}}},
                      CoalesceCase{"DisjointSorted", {{8, 2}, {0, 2}, {4, 2}}, {{0, 2}, {4, 2}, {8, 2}}},
                      CoalesceCase{"Overlapping", {{0, 6}, {3, 6}}, {{0, 9}}},
                      CoalesceCase{"Adjacent", {{0, 2}, {2, 2}}, {{0, 4}}},
                      CoalesceCase{"GapOfOneKept", {{0, 2}, {3, 2}}, {{0, 2}, {3, 2}}},
                      CoalesceCase{"Contained", {{0, 10}, {2, 3}}, {{0, 10}}},
                      CoalesceCase{"ContainedFirst", {{2, 3}, {0, 10}}, {{0, 10}}},
                      CoalesceCase{"SameRepeated", {{0, 1}, {0, 1}, {0, 1}}, {{0, 1}}},
                      CoalesceCase{"ChainOutOfOrder", {{6, 2}, {0, 3}, {3, 3}, {20, 1}}, {{0, 8}, {20, 1}}},
                      CoalesceCase{"LongerLaterStartKept", {{0, 5}, {1, 2}, {4, 6}}, {{0, 10}}}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::http
