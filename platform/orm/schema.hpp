#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/record/record.hpp"
#include "platform/time/time.hpp"

namespace velk::orm {

/// The kind of value a field holds, as far as the mapper cares.
enum class FieldKind { kUnsigned, kSigned, kText, kTime, kOptionalTime, kAssociation };

/// One field of a record type with the column it maps to.
struct FieldInfo {
  std::string field;   ///< the field's name, "StorageID"
  std::string column;  ///< the column's name, "storage_id"; for an association the name it would have
  std::string type;    ///< the column type, "int unsigned"; empty for an association
  FieldKind kind = FieldKind::kText;
  unsigned marks = record::kNoMark;

  /// True unless the field is an association, which has no column.
  bool IsColumn() const { return kind != FieldKind::kAssociation; }
  bool IsPrimaryKey() const { return (marks & record::kPrimaryKey) != 0; }
};

/// Everything the mapper derives from a record type, worked out once per type.
struct TableInfo {
  std::string name;               ///< "files"
  std::vector<FieldInfo> fields;  ///< every field in order, associations included
  int primary_key = -1;           ///< index into `fields`, or -1
  int soft_delete = -1;           ///< index of the `deleted_at` field, or -1

  /// The quoted table name.
  std::string quoted;
  /// "SELECT * FROM `t`  WHERE `t`.`deleted_at` IS NULL" (or without WHERE when the table has no soft delete).
  std::string select_live;
  /// INSERT of every column.
  std::string insert_all;
  /// INSERT of every column but the primary key.
  std::string insert_without_key;
  /// " WHERE `t`.`deleted_at` IS NULL AND `t`.`id` = ?": the test for the live row with a given key.
  std::string live_by_key;
  /// Whole-row UPDATE of the live row with a given key.
  std::string update_whole;
  /// One live row by key, first by ascending key.
  std::string first_by_key;
  /// Sets `deleted_at` of the live row with a given key.
  std::string soft_delete_by_key;

  /// Index of the field with this name, or -1.
  int FieldIndex(std::string_view field) const;
  /// Index of the column with this name, or -1 (associations never match).
  int ColumnIndex(std::string_view column) const;
  /// The primary-key field; only when primary_key >= 0.
  const FieldInfo& Key() const { return fields[static_cast<std::size_t>(primary_key)]; }
};

/// Builds the names and statement texts of a table from its type name and fields.
TableInfo MakeTableInfo(std::string_view type_name, std::vector<FieldInfo> fields);

namespace detail {

/// The kind of a field of C++ type M; a described record is an association.
template <typename M>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<M, time::Time>) {
    return FieldKind::kTime;
  } else if constexpr (std::is_same_v<M, std::optional<time::Time>>) {
    return FieldKind::kOptionalTime;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return FieldKind::kText;
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M> && !std::is_same_v<M, bool>) {
    return FieldKind::kUnsigned;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    return FieldKind::kSigned;
  } else {
    static_assert(record::Described<M>, "the mapper has no column type for this field type");
    return FieldKind::kAssociation;
  }
}

/// The column type of a field.
std::string ColumnType(FieldKind kind, unsigned marks);

/// Walks the description of T once to build its table.
template <typename T>
TableInfo BuildTableInfo() {
  std::vector<FieldInfo> fields;
  const T probe{};
  record::ForEachField(probe, [&](std::string_view name, unsigned marks, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    constexpr FieldKind kind = KindOf<M>();
    if constexpr (kind == FieldKind::kAssociation) marks |= record::kAssociation;
    fields.push_back(FieldInfo{std::string(name), {}, ColumnType(kind, marks), kind, marks});
  });
  return MakeTableInfo(T::kTypeName, std::move(fields));
}

}  // namespace detail

/// The table description of record type `T`, built on first use and shared by all threads.
template <typename T>
const TableInfo& Table() {
  static const TableInfo info = detail::BuildTableInfo<T>();
  return info;
}

}  // namespace velk::orm
