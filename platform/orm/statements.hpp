#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/schema.hpp"

/// Statement texts the mapper sends, all built from a table description.
namespace velk::orm {

/// The current database's name.
inline constexpr std::string_view kCurrentDatabase = "SELECT DATABASE()";
/// Counts tables by schema and name.
inline constexpr std::string_view kTableExists =
    "SELECT count(*) FROM INFORMATION_SCHEMA.TABLES WHERE table_schema = ? AND table_name = ?";
/// Counts columns by schema, table and name.
inline constexpr std::string_view kColumnExists =
    "SELECT count(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE table_schema = ? AND table_name = ? AND column_name = ?";
/// Counts index entries by schema, table and index name.
inline constexpr std::string_view kIndexExists =
    "SELECT count(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE table_schema = ? AND table_name = ? AND index_name = ?";

/// Transaction control.
inline constexpr std::string_view kBegin = "START TRANSACTION";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

/// The live-row read with a caller condition, which goes in as it is, wrapped in "((...))"; none when empty.
std::string SelectStatement(const TableInfo& table, std::string_view condition);

/// `select` followed by " ORDER BY `column`" and, with `with_limit`, " LIMIT ?".
std::string OrderedStatement(std::string select, std::string_view column, bool with_limit);

/// "`id` IN (?,?,...)" with `count` placeholders: the key test of a belongs-to read.
std::string InCondition(std::string_view column, std::size_t count);

/// UPDATE of the named columns only (each "= ?", in the order given) of the live row with a given key, the key's
/// placeholder last.
std::string UpdateColumnsStatement(const TableInfo& table, const std::vector<std::string>& columns);

/// The table options every CREATE TABLE ends with: the catalogue holds any UTF-8 text whatever the server's default
/// character set.
inline constexpr std::string_view kTableOptions = "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";

/// CREATE TABLE with every column in field order, the primary-key clause and kTableOptions.
std::string CreateTableStatement(const TableInfo& table);

/// ALTER TABLE ... ADD for one missing column.
std::string AddColumnStatement(const TableInfo& table, const FieldInfo& field);

/// CREATE INDEX for an indexed field.
std::string CreateIndexStatement(const TableInfo& table, const FieldInfo& field);

/// The index name of an indexed field.
std::string IndexNameOf(const TableInfo& table, const FieldInfo& field);

}  // namespace velk::orm
