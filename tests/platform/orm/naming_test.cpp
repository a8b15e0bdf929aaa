/*
 * Tests the rules that turn type and field names into table, column and index names. Two
 * parameterized suites run SnakeCase and Plural over lists of NameCase, and the plain tests after
 * them check table names, whose results show both conversions, as well as quoting and index names.
 */
#include "platform/orm/naming.hpp"

#include <gtest/gtest.h>

#include "tests/support/case_name.hpp"

namespace velk::orm {
namespace {

struct NameCase {
  const char* name;
  const char* input;
  const char* expected;

  friend std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }
};

class SnakeCaseOf : public ::testing::TestWithParam<NameCase> {};

TEST_P(SnakeCaseOf, Converts) { EXPECT_EQ(SnakeCase(GetParam().input), GetParam().expected); }

// A run of capitals is one word, up to the capital that begins a lower-case word: HTTPServer
// splits into HTTP and Server. A digit stays with the word before it, as in disk2_path.
INSTANTIATE_TEST_SUITE_P(Cases, SnakeCaseOf,
                         ::testing::Values(NameCase{"initialism_alone", "ID", "id"},
                                           NameCase{"initialism_last", "StorageID", "storage_id"},
                                           NameCase{"two_words", "RelativePath", "relative_path"},
                                           NameCase{"created_at", "CreatedAt", "created_at"},
                                           NameCase{"one_word", "Storage", "storage"},
                                           NameCase{"initialism_first", "HTTPServer", "http_server"},
                                           NameCase{"digit_before_word", "Disk2Path", "disk2_path"},
                                           NameCase{"already_lower", "name", "name"}),
                         velk::testing::CaseName());

class PluralOf : public ::testing::TestWithParam<NameCase> {};

TEST_P(PluralOf, Converts) { EXPECT_EQ(Plural(GetParam().input), GetParam().expected); }

// After s, x, z, ch and sh the ending is "es", a y after a consonant becomes "ies", and the other
// cases take a plain "s". A final z is not doubled, and in a snake-case name only the last word
// changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluralOf,
    ::testing::Values(NameCase{"plain", "file", "files"}, NameCase{"storage", "storage", "storages"},
                      NameCase{"after_s", "status", "statuses"}, NameCase{"after_x", "box", "boxes"},
                      NameCase{"after_z", "quiz", "quizes"}, NameCase{"after_ch", "match", "matches"},
                      NameCase{"after_sh", "dish", "dishes"}, NameCase{"consonant_y", "entry", "entries"},
                      NameCase{"vowel_y", "key", "keys"}, NameCase{"snake_last_word", "file_entry", "file_entries"}),
    velk::testing::CaseName());

TEST(TableName, IsPluralSnakeCase) {
  EXPECT_EQ(TableName("File"), "files");
  EXPECT_EQ(TableName("Storage"), "storages");
  EXPECT_EQ(TableName("FileEntry"), "file_entries");
}

// The underscore in deleted_at is not alphanumeric, so that name stays bare, while name2 is
// quoted.
TEST(Quoting, NamesInGraveAccentsIndexColumnsOnlyWhenAlphanumeric) {
  EXPECT_EQ(Quote("files"), "`files`");
  EXPECT_EQ(QuoteIndexColumn("deleted_at"), "deleted_at");
  EXPECT_EQ(QuoteIndexColumn("name2"), "`name2`");
}

TEST(IndexName, JoinsAndCollapsesOtherCharacters) {
  EXPECT_EQ(IndexName("files", "deleted_at"), "idx_files_deleted_at");
  EXPECT_EQ(IndexName("my-table", "a__b"), "idx_my_table_a_b");
}

}  // namespace
}  // namespace velk::orm
