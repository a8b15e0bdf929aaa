/*
 * Builds SQL text by concatenation from a table description and column names, and sends nothing
 * itself. Values stay out of the text these functions add: they leave ? placeholders, to be bound
 * in the order written. The pieces chain, since InCondition's text can serve as SelectStatement's
 * condition and OrderedStatement extends a finished select.
 */
#include "platform/orm/statements.hpp"

#include "platform/orm/naming.hpp"

namespace velk::orm {

std::string SelectStatement(const TableInfo& table, std::string_view condition) {
  if (condition.empty()) return table.select_live;
  std::string out = table.select_live;
  // With a soft-delete column select_live already carries a WHERE, so the condition joins it with
  // AND. The parentheses keep an OR inside the condition from bypassing that filter.
  out += table.soft_delete >= 0 ? " AND ((" : " WHERE ((";
  out += condition;
  out += "))";
  return out;
}

std::string OrderedStatement(std::string select, std::string_view column, bool with_limit) {
  select += " ORDER BY ";
  select += Quote(column);
  if (with_limit) select += " LIMIT ?";
  return select;
}

std::string InCondition(std::string_view column, std::size_t count) {
  std::string out = Quote(column) + " IN (";
  // For count 3, "?,?,?" and ")" add 6 characters, within the 7 reserved. A count of 0 would give
  // "IN ()", which MySQL does not parse.
  out.reserve(out.size() + count * 2 + 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  out += ')';
  return out;
}

std::string CreateTableStatement(const TableInfo& table) {
  std::string columns;
  for (const FieldInfo& f : table.fields) {
    if (!f.IsColumn()) continue;
    if (!columns.empty()) columns += ',';
    columns += Quote(f.column) + " " + f.type;
  }
  std::string key;
  // A negative index means no primary key, so Key() is called only when there is one.
  if (table.primary_key >= 0) key = ", PRIMARY KEY (" + Quote(table.Key().column) + ")";
  return "CREATE TABLE " + table.quoted + " (" + columns + " " + key + ") " + std::string(kTableOptions);
}

std::string UpdateColumnsStatement(const TableInfo& table, const std::vector<std::string>& columns) {
  std::string sets;
  for (const std::string& column : columns) {
    if (!sets.empty()) sets += ", ";
    sets += Quote(column) + " = ?";
  }
  return "UPDATE " + table.quoted + " SET " + sets + table.live_by_key;
}

std::string AddColumnStatement(const TableInfo& table, const FieldInfo& field) {
  return "ALTER TABLE " + table.quoted + " ADD " + Quote(field.column) + " " + field.type + ";";
}

std::string IndexNameOf(const TableInfo& table, const FieldInfo& field) { return IndexName(table.name, field.column); }

std::string CreateIndexStatement(const TableInfo& table, const FieldInfo& field) {
  return "CREATE INDEX " + IndexNameOf(table, field) + " ON " + table.quoted + "(" + QuoteIndexColumn(field.column) +
         ") ";
}

}  // namespace velk::orm
