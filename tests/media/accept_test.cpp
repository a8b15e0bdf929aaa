// Which format a thumbnail request gets from its Accept header.

#include "media/accept.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_name.hpp"

namespace velk::media {
namespace {

// gtest prints a parameter through operator<<, so a failing case shows its name instead of the
// struct's raw bytes.
struct AcceptCase {
  const char* name;
  // The "no header" case passes an empty string: an absent header and an empty one count as the
  // same request.
  const char* accept;
  ThumbnailFormat format;
};

std::ostream& operator<<(std::ostream& out, const AcceptCase& c) { return out << c.name; }

class FormatForAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(FormatForAccept, PicksWebpUnlessExcluded) { EXPECT_EQ(FormatFor(GetParam().accept), GetParam().format); }

constexpr auto kWebp = ThumbnailFormat::kWebp;
constexpr auto kJpeg = ThumbnailFormat::kJpeg;

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatForAccept,
    ::testing::Values(AcceptCase{"no header", "", kWebp}, AcceptCase{"blank header", "  ", kWebp},
                      AcceptCase{"anything", "*/*", kWebp},
                      AcceptCase{"browser image request", "image/avif,image/webp,image/apng,*/*;q=0.8", kWebp},
                      AcceptCase{"images", "image/*", kWebp}, AcceptCase{"webp refused", "image/webp;q=0, */*", kJpeg},
                      AcceptCase{"webp refused with spaces", "*/* , image/webp ; q=0.000", kJpeg},
                      AcceptCase{"webp refused, upper case", "IMAGE/WEBP;Q=0,image/*", kJpeg},
                      AcceptCase{"only jpeg", "image/jpeg", kJpeg},
                      AcceptCase{"jpeg preferred", "image/webp;q=0.5,image/jpeg", kJpeg},
                      AcceptCase{"webp preferred", "image/webp,image/jpeg;q=0.9", kWebp},
                      AcceptCase{"images refused but webp named", "image/*;q=0,image/webp", kWebp},
                      AcceptCase{"everything refused", "*/*;q=0", kJpeg},
                      AcceptCase{"invalid weight skips the range", "image/webp;q=2,image/jpeg", kJpeg},
                      AcceptCase{"other parameters kept apart", "image/webp;level=1;q=0.7,image/jpeg;q=0.6", kWebp},
                      AcceptCase{"text only", "text/html", kJpeg}),
    velk::testing::CaseName());

TEST(AcceptQuality, TakesTheMostSpecificRange) {
  // Weights are whole thousandths: q=0.9 gives 900 and q=0.123 gives 123.
  EXPECT_EQ(AcceptQuality("*/*;q=0.1,image/*;q=0.5,image/webp;q=0.9", "image/webp"), 900);
  EXPECT_EQ(AcceptQuality("*/*;q=0.1,image/*;q=0.5", "image/webp"), 500);
  EXPECT_EQ(AcceptQuality("*/*;q=0.1", "image/webp"), 100);
  EXPECT_EQ(AcceptQuality("image/webp;q=0.123", "image/webp"), 123);
  EXPECT_EQ(AcceptQuality("image/webpx", "image/webp"), 0);
  EXPECT_EQ(AcceptQuality("imagex/*", "image/webp"), 0);
}

}  // namespace
}  // namespace velk::media
