#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

/// CREATE TABLE with every column in field order and the primary-key clause.
std::string CreateTableStatement(const TableInfo& table);

/// ALTER TABLE ... ADD for one missing column.
std::string AddColumnStatement(const TableInfo& table, const FieldInfo& field);

/// CREATE INDEX for an indexed field.
std::string CreateIndexStatement(const TableInfo& table, const FieldInfo& field);

/// The index name of an indexed field.
std::string IndexNameOf(const TableInfo& table, const FieldInfo& field);

}  // namespace velk::orm
