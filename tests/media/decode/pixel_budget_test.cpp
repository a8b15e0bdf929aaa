/*
 * Checks the cost estimates made from an image header before decoding: how many pixels the loader
 * will produce for a wanted edge, how many bytes it must hold meanwhile, and whether the two
 * together lead to a refusal. Each table row gives a header and an edge, and one parameterised
 * test puts them through all three functions, so the estimates and the verdict are pinned side by
 * side. A separate test fixes the wording of a refusal.
 */
#include "media/decode/pixel_budget.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_name.hpp"

namespace velk::media::decode {
namespace {

struct BudgetCase {
  std::string name;
  ImageHeader header;
  int edge;
  std::int64_t decoded;
  std::int64_t held;
  bool refused;
};

std::ostream& operator<<(std::ostream& out, const BudgetCase& c) { return out << c.name; }

class DecodeBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(DecodeBudgetTest, PixelsAndBytes) {
  const BudgetCase& c = GetParam();
  EXPECT_EQ(DecodedPixels(c.header, c.edge), c.decoded);
  EXPECT_EQ(HeldBytes(c.header, c.edge), c.held);
  // CheckDecodeBudget returns a reason when it refuses, so a value here means refused and an empty
  // result means the decode may go ahead.
  EXPECT_EQ(CheckDecodeBudget(c.header, c.edge).has_value(), c.refused);
}

// The defaults describe a plain picture of three bands, one byte per sample, not interlaced; a
// case spells out just what differs.
ImageHeader Header(const char* loader, std::int64_t width, std::int64_t height, std::int64_t bands = 3,
                   std::int64_t sample_bytes = 1, bool interlaced = false) {
  return {loader, width, height, bands, sample_bytes, interlaced};
}

// JPEG shrinks by 2, 4 or 8 while the long side stays at or above the edge, rounding up: 4001×3001
// for edge 1000 gives 1001×751, as an eighth would be too small. Loaders that stream hold one row,
// 4001 * 3 bytes here; interlaced PNG, GIF and HEIF hold the whole picture, GIF at four bytes per
// pixel. Either figure can refuse: 100,000,000 pixels pass and 100,010,000 do not, while
// 324,000,000 held bytes pass and 432,000,000 do not.
INSTANTIATE_TEST_SUITE_P(
    Loaders, DecodeBudgetTest,
    ::testing::Values(
        BudgetCase{"jpeg_at_an_eighth", Header("jpegload_source", 65500, 65500), 256, 8188LL * 8188, 65500 * 3, false},
        BudgetCase{"jpeg_no_shrink_when_small", Header("jpegload_source", 600, 400), 512, 600 * 400, 600 * 3, false},
        BudgetCase{"jpeg_halved", Header("jpegload_source", 1000, 500), 500, 500 * 250, 1000 * 3, false},
        BudgetCase{"jpeg_quartered_rounds_up", Header("jpegload_source", 4001, 3001), 1000, 1001LL * 751, 4001 * 3,
                   false},
        // Progressive: libjpeg keeps every coefficient of the full image, whatever the shrink.
        BudgetCase{"progressive_jpeg_24mp", Header("jpegload_source", 6000, 4000, 3, 1, true), 256, 750 * 500,
                   6000LL * 4000 * 3 * 2, false},
        BudgetCase{"progressive_jpeg_claiming_20000_square", Header("jpegload_source", 20000, 20000, 3, 1, true), 256,
                   2500 * 2500, 20000LL * 20000 * 3 * 2, true},
        BudgetCase{"webp_to_the_edge", Header("webpload_source", 16000, 16000, 4), 1000, 1000LL * 1000, 16000 * 4,
                   false},
        BudgetCase{"png_bomb", Header("pngload_source", 100000, 100000, 1), 256, 10'000'000'000LL, 100000, true},
        BudgetCase{"png_at_the_pixel_budget", Header("pngload_source", 10000, 10000), 256, 100'000'000, 30000, false},
        BudgetCase{"png_one_row_over", Header("pngload_source", 10000, 10001), 256, 100'010'000, 30000, true},
        BudgetCase{"interlaced_png_16_bit_rgba", Header("pngload_source", 9000, 9000, 4, 2, true), 256, 81'000'000,
                   81'000'000LL * 8, true},
        BudgetCase{"interlaced_png_small", Header("pngload_source", 4000, 3000, 3, 1, true), 256, 12'000'000,
                   36'000'000, false},
        BudgetCase{"gif_canvas_in_rgba", Header("gifload_source", 9000, 9000, 3), 256, 81'000'000, 324'000'000, false},
        BudgetCase{"heif_whole", Header("heifload_source", 8000, 6000, 3), 256, 48'000'000, 144'000'000, false},
        BudgetCase{"heif_16_bit_over", Header("heifload_source", 9000, 8000, 3, 2), 256, 72'000'000, 432'000'000, true},
        BudgetCase{"tiff_whole", Header("tiffload_source", 20000, 6000), 1024, 120'000'000, 60000, true},
        BudgetCase{"no_pixels", Header("pngload_source", 0, 100), 256, 0, 0, false}),
    velk::testing::CaseName());

TEST(DecodeBudgetTest, ReasonNamesTheClaimedSize) {
  EXPECT_EQ(CheckDecodeBudget(Header("pngload_source", 100000, 100000, 1), 256),
            "image too large (100000\u00d7100000)");
}

}  // namespace
}  // namespace velk::media::decode
