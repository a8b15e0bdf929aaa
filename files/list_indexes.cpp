#include "files/list_indexes.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/pool.hpp"

namespace velk::files {

namespace {

// The table's comment says its filling for older records is done; a newer way of filling it changes the text.
constexpr std::string_view kFilled = "filled 1";
// Records filled per statement: keeps each transaction, and the locks it holds on `files`, small.
constexpr std::uint64_t kFillBatch = 20'000;

// The file name of a row of `files` (NEW or OLD in a trigger): its path after the last "/".
std::string NameOf(std::string_view row) {
  return "SUBSTRING_INDEX(" + std::string(row) + ".`relative_path`, '/', -1)";
}

// Every three-character piece of a name (with `more` columns after it), numbered by the Sequence engine's
// seq_1_to_253: a name has at most 255 characters.
std::string PiecesOf(const std::string& name, std::string_view more = "") {
  return "SELECT SUBSTRING(" + name + ", `seq`, 3)" + std::string(more) +
         " FROM seq_1_to_253 WHERE `seq` + 2 <= CHAR_LENGTH(" + name + ")";
}

std::vector<std::string> SchemaStatements() {
  // The column's collation folds case and accents, so "ABC" and "abc" are one row.
  const std::string insert_new =
      "INSERT IGNORE INTO `file_name_grams` (`gram`, `file_id`) " + PiecesOf(NameOf("NEW"), ", NEW.`id`");
  // A record's rows are the pieces of its name: they are found by the primary key, so no second index on the ID
  // has to be written with every piece. A join, not IN: a single-table DELETE tests its subquery on every row.
  const std::string delete_old = "DELETE `g` FROM (" + PiecesOf(NameOf("OLD"), " AS `gram`") +
                                 ") `p` JOIN `file_name_grams` `g` ON `g`.`gram` = `p`.`gram` AND `g`.`file_id` = "
                                 "OLD.`id`";
  return {
      "CREATE TABLE IF NOT EXISTS `file_name_grams` (`gram` varchar(3) NOT NULL, `file_id` int unsigned NOT NULL, "
      "PRIMARY KEY (`gram`, `file_id`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
      "CREATE TRIGGER IF NOT EXISTS `files_name_grams_insert` AFTER INSERT ON `files` FOR EACH ROW " + insert_new,
      // Only a changed name (byte for byte: a change of case counts) rewrites the pieces; a soft delete keeps them.
      "CREATE TRIGGER IF NOT EXISTS `files_name_grams_update` AFTER UPDATE ON `files` FOR EACH ROW BEGIN IF NOT "
      "(BINARY " +
          NameOf("NEW") + " <=> BINARY " + NameOf("OLD") + ") OR NEW.`id` <> OLD.`id` THEN " + delete_old + "; " +
          insert_new + "; END IF; END",
      "CREATE TRIGGER IF NOT EXISTS `files_name_grams_delete` AFTER DELETE ON `files` FOR EACH ROW " + delete_old,
      // The folders route and the path filter read a range of one storage's paths; with the times in the index it
      // answers them without the rows. A varchar(255) of utf8mb4 fits InnoDB's 3072-byte key whole.
      "CREATE INDEX IF NOT EXISTS `idx_files_storage_path` ON `files` (`storage_id`, `relative_path`, `deleted_at`, "
      "`updated_at`)",
  };
}

std::uint64_t Number(const sql::Value& v) {
  if (const std::int64_t* n = v.If<std::int64_t>()) return static_cast<std::uint64_t>(*n);
  if (const std::uint64_t* n = v.If<std::uint64_t>()) return *n;
  return 0;
}

// Fills the pieces of the records that were there before the triggers; run after them, so that no record falls
// between. INSERT IGNORE leaves what the triggers wrote meanwhile.
error::Error Fill(sql::Pool& pool) {
  sql::ResultSet state;
  if (auto e = pool.Query("SELECT `table_comment` FROM information_schema.tables WHERE `table_schema` = DATABASE() "
                          "AND `table_name` = 'file_name_grams'",
                          state);
      e) {
    return e.error;
  }
  if (!state.rows.empty()) {
    if (const std::string* comment = state.rows[0][0].If<std::string>(); comment && *comment == kFilled) return {};
  }
  sql::ResultSet top;
  if (auto e = pool.Execute("SELECT MAX(`id`) FROM `files`", {}, top); e) return e.error;
  const std::uint64_t last = top.rows.empty() ? 0 : Number(top.rows[0][0]);
  const std::string fill =
      "INSERT IGNORE INTO `file_name_grams` (`gram`, `file_id`) SELECT SUBSTRING(`n`.`name`, "
      "`seq`, 3), `n`.`id` FROM (SELECT `id`, SUBSTRING_INDEX(`relative_path`, '/', -1) AS "
      "`name` FROM `files` WHERE `id` > ? AND `id` <= ?) `n` JOIN seq_1_to_253 ON `seq` + 2 <= "
      "CHAR_LENGTH(`n`.`name`)";
  for (std::uint64_t from = 0; from < last; from += kFillBatch) {
    sql::ResultSet done;
    if (auto e = pool.Execute(fill, {sql::Value(from), sql::Value(from + kFillBatch)}, done); e) return e.error;
  }
  sql::ResultSet marked;
  if (auto e = pool.Query("ALTER TABLE `file_name_grams` COMMENT = '" + std::string(kFilled) + "'", marked); e)
    return e.error;
  return {};
}

}  // namespace

error::Error MigrateListIndexes(sql::Pool& pool) {
  // A trigger names its tables only when it fires: without the Sequence engine every insert would fail later.
  sql::ResultSet numbers;
  if (auto e = pool.Query("SELECT COUNT(*) FROM seq_1_to_253", numbers); e) {
    return error::Error("the name index needs MariaDB's Sequence engine (seq_1_to_253): " + std::string(e.Message()));
  }
  for (const std::string& statement : SchemaStatements()) {
    sql::ResultSet out;
    if (auto e = pool.Query(statement, out); e) return e.error;
  }
  return Fill(pool);
}

}  // namespace velk::files
