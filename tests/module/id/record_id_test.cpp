/*
 * Runs a table of texts through ParseRecordID and RecordIDOrNotFound and checks that the two
 * agree. Where the first gives a number, the second must return it; where the first gives nullopt,
 * the second must throw a StatusError with status 404. Accepted are plain decimals from 1 to
 * 4294967295, without sign, blank or leading zero.
 */
#include "module/id/record_id.hpp"

#include <gtest/gtest.h>

#include <string>

#include "module/errors/errors.hpp"

namespace velk::id {
namespace {

struct IdCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> id;
};

class RecordId : public ::testing::TestWithParam<IdCase> {};

TEST_P(RecordId, OnlyCanonicalDecimalNamesARecord) {
  EXPECT_EQ(ParseRecordID(GetParam().text), GetParam().id);
  if (GetParam().id) {
    EXPECT_EQ(RecordIDOrNotFound(GetParam().text), *GetParam().id);
    return;
  }
  try {
    RecordIDOrNotFound(GetParam().text);
    // Reached when the call returns instead of throwing; ADD_FAILURE only records the failure and
    // does not enter the catch block.
    ADD_FAILURE() << "no error raised";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 404);
    EXPECT_EQ(e.error().Message(), "record not found");
  }
}

// 4294967295 is the largest unsigned 32-bit value, so 4294967296 is refused although the id type
// has 64 bits. The trailing_nul text is built with length 2, since a bare literal would end at the
// NUL and become "1".
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordId,
    ::testing::Values(IdCase{"one", "1", 1}, IdCase{"seven", "7", 7}, IdCase{"inner_zero", "10", 10},
                      IdCase{"largest", "4294967295", 4294967295u}, IdCase{"empty", "", std::nullopt},
                      IdCase{"zero", "0", std::nullopt}, IdCase{"leading_zero", "01", std::nullopt},
                      IdCase{"zeros", "00", std::nullopt}, IdCase{"plus", "+1", std::nullopt},
                      IdCase{"minus", "-1", std::nullopt}, IdCase{"leading_blank", " 1", std::nullopt},
                      IdCase{"trailing_blank", "1 ", std::nullopt},
                      IdCase{"trailing_nul", std::string("1\0", 2), std::nullopt},
                      IdCase{"trailing_letters", "7abc", std::nullopt}, IdCase{"letters", "abc", std::nullopt},
                      IdCase{"exponent", "2e0", std::nullopt}, IdCase{"fraction", "2.0", std::nullopt},
                      IdCase{"hex", "0x2", std::nullopt}, IdCase{"one_past_largest", "4294967296", std::nullopt},
                      IdCase{"eleven_digits", "10000000000", std::nullopt},
                      IdCase{"beyond_64_bits", "99999999999999999999", std::nullopt},
                      IdCase{"arabic_indic_digit", "\xd9\xa1", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velk::id
