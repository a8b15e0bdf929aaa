#include "media/decode/pixel_budget.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_name.hpp"

namespace velk::media::decode {
namespace {

struct BudgetCase {
  std::string name;
  std::string loader;
  std::int64_t width;
  std::int64_t height;
  int edge;
  std::int64_t decoded;
};

std::ostream& operator<<(std::ostream& out, const BudgetCase& c) { return out << c.name; }

class PixelBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PixelBudgetTest, DecodedPixels) {
  const BudgetCase& c = GetParam();
  EXPECT_EQ(DecodedPixels(c.loader, c.width, c.height, c.edge), c.decoded);
  EXPECT_EQ(CheckPixelBudget(c.loader, c.width, c.height, c.edge).has_value(), c.decoded > kPixelBudget);
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, PixelBudgetTest,
    ::testing::Values(BudgetCase{"jpeg_at_an_eighth", "jpegload_source", 65535, 65535, 256, 8192LL * 8192},
                      BudgetCase{"jpeg_no_shrink_when_small", "jpegload_source", 600, 400, 512, 600 * 400},
                      BudgetCase{"jpeg_halved", "jpegload_source", 1000, 500, 500, 500 * 250},
                      BudgetCase{"jpeg_quartered_rounds_up", "jpegload_source", 4001, 3001, 1000, 1001LL * 751},
                      BudgetCase{"webp_to_the_edge", "webpload_source", 16000, 16000, 1000, 1000LL * 1000},
                      BudgetCase{"png_whole", "pngload_source", 100000, 100000, 256, 10'000'000'000LL},
                      BudgetCase{"png_at_the_budget", "pngload_source", 10000, 10000, 256, 100'000'000},
                      BudgetCase{"tiff_whole", "tiffload_source", 20000, 6000, 1024, 120'000'000},
                      BudgetCase{"no_pixels", "pngload_source", 0, 100, 256, 0}),
    velk::testing::CaseName());

TEST(PixelBudgetTest, ReasonNamesTheClaimedSize) {
  EXPECT_EQ(CheckPixelBudget("pngload_source", 100000, 100000, 256), "image too large (100000\u00d7100000)");
}

}  // namespace
}  // namespace velk::media::decode
