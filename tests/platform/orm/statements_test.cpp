/*
 * Pins the exact SQL text that the mapper builds for two record types, File and Storage. Each
 * TextCase pairs a function that builds a statement with the text it must give; some statements
 * are ready-made members of the table description, others are put together by a call. The tests at
 * the end check the description those statements are derived from, and the list of placeholders
 * for a large number of keys. No database is needed, as only strings are compared.
 */
#include "platform/orm/statements.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "files/records.hpp"
#include "tests/support/case_name.hpp"

namespace velk::orm {
namespace {

using files::File;
using files::Storage;

struct TextCase {
  const char* name;
  // Called in the test body, so a statement is built when its case runs and not while the list is
  // put together.
  std::function<std::string()> build;
  const char* expected;

  friend std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.name; }
};

class StatementText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatementText, IsExact) { EXPECT_EQ(GetParam().build(), GetParam().expected); }

const TableInfo& Files() { return Table<File>(); }
const TableInfo& Storages() { return Table<Storage>(); }
// Looks up by member name, such as "FileType", not by column name. The index is used unchecked, so
// the field has to exist in the table.
const FieldInfo& FieldOf(const TableInfo& t, std::string_view field) {
  return t.fields[static_cast<std::size_t>(t.FieldIndex(field))];
}

// Texts are compared byte for byte, double spaces included. A condition is passed without
// parentheses and SelectStatement puts two pairs round it after the soft-delete test: "id = ?"
// becomes "AND ((id = ?))". In the updates the placeholder of the key is the last one, so its
// value has to be bound after the column values. The inserts come in two forms, with and without
// `id`, the latter leaving the key to AUTO_INCREMENT.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatementText,
    ::testing::Values(
        TextCase{"file_list", [] { return SelectStatement(Files(), ""); },
                 "SELECT * FROM `files`  WHERE `files`.`deleted_at` IS NULL"},
        TextCase{"one_file", [] { return SelectStatement(Files(), "id = ?"); },
                 "SELECT * FROM `files`  WHERE `files`.`deleted_at` IS NULL AND ((id = ?))"},
        TextCase{"storages_two_keys", [] { return SelectStatement(Storages(), InCondition("id", 2)); },
                 "SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND ((`id` IN (?,?)))"},
        TextCase{"storages_one_key", [] { return SelectStatement(Storages(), InCondition("id", 1)); },
                 "SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND ((`id` IN (?)))"},
        TextCase{"insert_storage", [] { return Storages().insert_without_key; },
                 "INSERT INTO `storages` (`created_at`,`updated_at`,`deleted_at`,`absolute_path`) VALUES (?,?,?,?)"},
        TextCase{"insert_storage_with_key", [] { return Storages().insert_all; },
                 "INSERT INTO `storages` (`id`,`created_at`,`updated_at`,`deleted_at`,`absolute_path`) "
                 "VALUES (?,?,?,?,?)"},
        TextCase{"insert_file", [] { return Files().insert_without_key; },
                 "INSERT INTO `files` (`created_at`,`updated_at`,`deleted_at`,`storage_id`,`relative_path`,"
                 "`file_type`) VALUES (?,?,?,?,?,?)"},
        TextCase{"update_storage", [] { return Storages().update_whole; },
                 "UPDATE `storages` SET `created_at` = ?, `updated_at` = ?, `deleted_at` = ?, `absolute_path` = ?  "
                 "WHERE `storages`.`deleted_at` IS NULL AND `storages`.`id` = ?"},
        TextCase{"read_back_storage", [] { return Storages().first_by_key; },
                 "SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND `storages`.`id` = ? "
                 "ORDER BY `storages`.`id` ASC LIMIT 1"},
        TextCase{"soft_delete_file", [] { return Files().soft_delete_by_key; },
                 "UPDATE `files` SET `deleted_at` = ? WHERE `files`.`deleted_at` IS NULL AND `files`.`id` = ?"},
        TextCase{"update_two_columns",
                 [] {
                   // SET follows the order of this list, not that of the table, where updated_at
                   // comes before file_type.
                   return UpdateColumnsStatement(Files(), {"file_type", "updated_at"});
                 },
                 "UPDATE `files` SET `file_type` = ?, `updated_at` = ? WHERE `files`.`deleted_at` IS NULL AND "
                 "`files`.`id` = ?"},
        TextCase{"create_files", [] { return CreateTableStatement(Files()); },
                 "CREATE TABLE `files` (`id` int unsigned AUTO_INCREMENT,`created_at` timestamp NULL,`updated_at` "
                 "timestamp NULL,`deleted_at` timestamp NULL,`storage_id` int unsigned,`relative_path` "
                 "varchar(255),`file_type` int , PRIMARY KEY (`id`)) DEFAULT CHARSET=utf8mb4 "
                 "COLLATE=utf8mb4_general_ci"},
        TextCase{"create_storages", [] { return CreateTableStatement(Storages()); },
                 "CREATE TABLE `storages` (`id` int unsigned AUTO_INCREMENT,`created_at` timestamp NULL,`updated_at` "
                 "timestamp NULL,`deleted_at` timestamp NULL,`absolute_path` varchar(255) , PRIMARY KEY (`id`)) "
                 "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci"},
        TextCase{"add_column", [] { return AddColumnStatement(Files(), FieldOf(Files(), "FileType")); },
                 "ALTER TABLE `files` ADD `file_type` int;"},
        TextCase{"create_index", [] { return CreateIndexStatement(Files(), FieldOf(Files(), "DeletedAt")); },
                 "CREATE INDEX idx_files_deleted_at ON `files`(deleted_at) "},
        TextCase{"index_name", [] { return IndexNameOf(Storages(), FieldOf(Storages(), "DeletedAt")); },
                 "idx_storages_deleted_at"}),
    velk::testing::CaseName());

TEST(TableDescription, FileFieldsInOrderWithTheAssociationButNoColumnForIt) {
  const TableInfo& t = Files();
  std::vector<std::string> columns;
  // A star marks a field without a column, which is how the association shows up between
  // deleted_at and storage_id.
  for (const FieldInfo& f : t.fields) columns.push_back(f.column + (f.IsColumn() ? "" : "*"));
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at", "storage*", "storage_id",
                                               "relative_path", "file_type"}));
  EXPECT_EQ(t.Key().column, "id");
  EXPECT_EQ(t.ColumnIndex("storage"), -1);
  // The position counts every field, the association at 4 included, so file_type is at 7 and not
  // at 6.
  EXPECT_EQ(t.ColumnIndex("file_type"), 7);
  EXPECT_EQ(&Table<File>(), &t) << "worked out once";
}

TEST(InCondition, OnePlaceholderPerKey) {
  const std::string text = InCondition("id", 10'001);
  // The frame has 10 characters; 10,001 question marks and the 10,000 commas between them add
  // 20,001, which makes 20,011.
  EXPECT_EQ(text.size(), std::string("`id` IN ()").size() + 10'001 * 2 - 1);
  EXPECT_EQ(text.substr(0, 12), "`id` IN (?,?");
  EXPECT_EQ(text.substr(text.size() - 3), ",?)");
}

}  // namespace
}  // namespace velk::orm
