/*
 * Checks how ExifTakenAt joins an EXIF date and offset into an ISO 8601 time, or gives nothing for
 * an unusable date, and that ReadExifBlock leaves the facts unset on a garbage block. The date
 * cases form one table run through a single parameterised test, with CaseName passed as the
 * generator of their test names.
 */
#include "media/decode/exif.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_name.hpp"

namespace velk::media::decode {
namespace {

struct TakenCase {
  std::string name;
  std::string date_time;
  std::string offset;
  std::optional<std::string> taken_at;
};

std::ostream& operator<<(std::ostream& out, const TakenCase& c) { return out << c.name; }

class ExifTakenAtTest : public ::testing::TestWithParam<TakenCase> {};

TEST_P(ExifTakenAtTest, Formats) {
  const TakenCase& c = GetParam();
  EXPECT_EQ(ExifTakenAt(c.date_time, c.offset), c.taken_at);
}

// A bad or blank offset costs just the offset, while a bad date gives std::nullopt even beside a
// good offset. The padded case passes the length 20 (19 characters and a NUL), since a std::string
// built from the bare literal would stop before that NUL.
INSTANTIATE_TEST_SUITE_P(
    Dates, ExifTakenAtTest,
    ::testing::Values(TakenCase{"with_offset", "2026:07:14 09:30:05", "+02:00", "2026-07-14T09:30:05+02:00"},
                      TakenCase{"negative_offset", "2026:01:02 23:59:59", "-05:30", "2026-01-02T23:59:59-05:30"},
                      TakenCase{"without_offset", "2001:02:03 04:05:06", "", "2001-02-03T04:05:06"},
                      TakenCase{"padded_with_nul_and_spaces", std::string("2001:02:03 04:05:06\0", 20), " ",
                                "2001-02-03T04:05:06"},
                      TakenCase{"malformed_offset_dropped", "2001:02:03 04:05:06", "+2:00", "2001-02-03T04:05:06"},
                      TakenCase{"blank_date", "0000:00:00 00:00:00", "+02:00", std::nullopt},
                      TakenCase{"blanked_with_spaces", "    :  :     :  :  ", "", std::nullopt},
                      TakenCase{"month_out_of_range", "2001:13:03 04:05:06", "", std::nullopt},
                      TakenCase{"hour_out_of_range", "2001:12:03 24:05:06", "", std::nullopt},
                      TakenCase{"dashes_instead_of_colons", "2001-02-03 04:05:06", "", std::nullopt},
                      TakenCase{"too_short", "2001:02:03", "", std::nullopt}),
    velk::testing::CaseName());

TEST(ExifBlockTest, GarbageLeavesTheFactsEmpty) {
  const std::string garbage = std::string("Exif\0\0", 6) + "MM\0*\0\0\0\x08\xff\xff\xff\xff garbage";
  Facts facts;
  // The size goes in separately because the block holds NUL bytes.
  ReadExifBlock(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size(), facts);
  EXPECT_FALSE(facts.taken_at.has_value());
  EXPECT_FALSE(facts.camera_make.has_value());
}

}  // namespace
}  // namespace velk::media::decode
