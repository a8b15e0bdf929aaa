/*
 * Turns a record type's name and field list into a finished TableInfo: column names, the positions
 * of the key and soft-delete fields, and the statement texts. ColumnType supplies the column types
 * earlier, while BuildTableInfo collects the fields. MakeTableInfo then works in a fixed order,
 * because the statements are assembled from the names and positions found first. Placeholders
 * follow field order, the same order in which ColumnValues lists a record's values.
 */
#include "platform/orm/schema.hpp"

#include "platform/orm/naming.hpp"

namespace velk::orm {

namespace detail {

std::string ColumnType(FieldKind kind, unsigned marks) {
  switch (kind) {
    case FieldKind::kUnsigned:
      return (marks & record::kPrimaryKey) ? "int unsigned AUTO_INCREMENT" : "int unsigned";
    case FieldKind::kSigned:
      return "int";
    case FieldKind::kText:
      return "varchar(255)";
    case FieldKind::kTime:
    case FieldKind::kOptionalTime:
      return "timestamp NULL";
    case FieldKind::kAssociation:
      break;
  }
  return {};
}

}  // namespace detail

namespace {

// Call only when soft_delete is not negative; it is used as an index unchecked.
std::string LiveCondition(const TableInfo& t) {
  return t.quoted + "." + Quote(t.fields[static_cast<std::size_t>(t.soft_delete)].column) + " IS NULL";
}

// Every read and update puts the soft-delete test first; "WHERE" follows a blank-terminated head.
std::string Where(const TableInfo& t, std::string_view rest) {
  // With neither a soft-delete column nor `rest` this would end in a bare WHERE, so a caller
  // passing an empty `rest` must check soft_delete first.
  std::string out = " WHERE ";
  if (t.soft_delete >= 0) {
    out += LiveCondition(t);
    if (!rest.empty()) out += " AND ";
  }
  out += rest;
  return out;
}

std::string InsertStatement(const TableInfo& t, bool with_key) {
  std::string columns;
  std::string values;
  for (const FieldInfo& f : t.fields) {
    // The same filter as in ColumnValues: both must skip the same fields, or values would bind to
    // the wrong columns.
    if (!f.IsColumn() || (f.IsPrimaryKey() && !with_key)) continue;
    if (!columns.empty()) {
      columns += ',';
      values += ',';
    }
    columns += Quote(f.column);
    values += '?';
  }
  return "INSERT INTO " + t.quoted + " (" + columns + ") VALUES (" + values + ")";
}

}  // namespace

int TableInfo::FieldIndex(std::string_view field) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].field == field) return static_cast<int>(i);
  return -1;
}

int TableInfo::ColumnIndex(std::string_view column) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].IsColumn() && fields[i].column == column) return static_cast<int>(i);
  return -1;
}

TableInfo MakeTableInfo(std::string_view type_name, std::vector<FieldInfo> fields) {
  TableInfo t;
  t.name = TableName(type_name);
  t.quoted = Quote(t.name);
  t.fields = std::move(fields);
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    FieldInfo& f = t.fields[i];
    f.column = SnakeCase(f.field);
    // The first marked column stays the key; later ones don't replace it.
    if (f.IsPrimaryKey() && f.IsColumn() && t.primary_key < 0) t.primary_key = static_cast<int>(i);
    // Name and type must both match: a plain time called DeletedAt remains an ordinary column and
    // rows are not filtered by it.
    if (f.column == "deleted_at" && f.kind == FieldKind::kOptionalTime) t.soft_delete = static_cast<int>(i);
  }

  t.select_live = "SELECT * FROM " + t.quoted + " ";
  if (t.soft_delete >= 0) t.select_live += Where(t, {});
  t.insert_all = InsertStatement(t, true);
  t.insert_without_key = InsertStatement(t, false);
  // Without a key the by-key texts stay empty.
  if (t.primary_key >= 0) {
    const std::string key = t.quoted + "." + Quote(t.Key().column);
    t.live_by_key = Where(t, key + " = ?");
    const std::string& by_key = t.live_by_key;
    std::string sets;
    for (const FieldInfo& f : t.fields) {
      // Key columns are never rewritten. The parameters are thus the values of ColumnValues
      // without the key, then the key for the WHERE.
      if (!f.IsColumn() || f.IsPrimaryKey()) continue;
      if (!sets.empty()) sets += ", ";
      sets += Quote(f.column) + " = ?";
    }
    t.update_whole = "UPDATE " + t.quoted + " SET " + sets + " " + by_key;
    t.first_by_key = "SELECT * FROM " + t.quoted + " " + by_key + " ORDER BY " + key + " ASC LIMIT 1";
    if (t.soft_delete >= 0) {
      // Takes the deletion time, then the key. The live test in `by_key` keeps a second delete
      // from overwriting the first time.
      t.soft_delete_by_key = "UPDATE " + t.quoted + " SET " +
                             Quote(t.fields[static_cast<std::size_t>(t.soft_delete)].column) + " = ?" + by_key;
    }
  }
  return t;
}

}  // namespace velk::orm
