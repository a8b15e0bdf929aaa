#pragma once

// The mapper's internals behind DB's templates; callers use platform/orm/db.hpp.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/orm/errors.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/statements.hpp"
#include "platform/record/record.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/value.hpp"

namespace velk::orm {

namespace detail {

/// The statements of one operation, on the pool or, inside a transaction, on one borrowed connection. Once the
/// operation carries an error, nothing more is sent.
class Session {
 public:
  Session(sql::Pool& pool, OperationErrors& errors) : pool_(pool), errors_(errors) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Sends a statement (text protocol without parameters, prepared statement with them); false when it was not sent
  /// or failed, the failure added to the operation's errors.
  bool Run(std::string_view text, const std::vector<sql::Value>& params, sql::ResultSet& out);
  /// Sends a statement as Run does and hands its rows to `on_row` as they are read off the connection; false as Run.
  bool RunEach(std::string_view text, const std::vector<sql::Value>& params, const sql::RowHandler& on_row,
               sql::ResultSet& out);
  /// Sends a statement whatever the operation carries and keeps its failure out of the errors.
  sql::DbError RunUnrecorded(std::string_view text, const std::vector<sql::Value>& params, sql::ResultSet& out);
  /// Borrows a connection and starts a transaction on it.
  bool Begin();
  /// Commits when the operation carries no error, else rolls back; gives the connection back.
  void End();

  /// The operation's errors.
  OperationErrors& Errors() { return errors_; }

 private:
  sql::DbError Send(std::string_view text, const std::vector<sql::Value>& params, sql::ResultSet& out);

  sql::Pool& pool_;
  OperationErrors& errors_;
  sql::PooledConnection conn_;
};

/// Brings one table up to date: creates it, or adds its missing columns; then its indexes.
void Migrate(Session& session, const TableInfo& table);

/// For each field of `table`, the result column it reads from, or -1.
std::vector<int> ColumnsOf(const TableInfo& table, const std::vector<std::string>& result_columns);
/// As above, for the columns of `rows`.
inline std::vector<int> ColumnsOf(const TableInfo& table, const sql::ResultSet& rows) {
  return ColumnsOf(table, rows.columns);
}

/// Error for a column value that does not fit its field.
error::Error ConversionError(const TableInfo& table, std::size_t field, const sql::Value& value);

/// Stores a column value into a 64-bit integer field: NULL gives 0; an integer of either signedness or its whole text
/// (decimal digits, '-' only for a signed field) only when it is in the field's range. False, `out` untouched, when
/// it does not fit.
template <typename Int>
requires std::same_as<Int, std::int64_t> || std::same_as<Int, std::uint64_t>
bool Assign(Int& out, const sql::Value& v) {
  const auto in_range = [&out](auto number) {
    if (!std::in_range<Int>(number)) return false;
    out = static_cast<Int>(number);
    return true;
  };
  if (v.IsNull()) {
    out = 0;
    return true;
  }
  if (const auto* i = v.If<std::int64_t>()) return in_range(*i);
  if (const auto* u = v.If<std::uint64_t>()) return in_range(*u);
  if (const auto* s = v.If<std::string>()) {
    const char* end = s->data() + s->size();
    Int number = 0;
    const auto [stop, ec] = std::from_chars(s->data(), end, number);
    if (ec != std::errc() || stop != end) return false;
    out = number;
    return true;
  }
  return false;
}
/// Stores a column value into a field; NULL gives the zero value (an empty optional). False when it does not fit.
/// This one for text (integers are written in decimal).
bool Assign(std::string& out, const sql::Value& v);
/// As above, for times.
bool Assign(time::Time& out, const sql::Value& v);
/// As above, for optional times.
bool Assign(std::optional<time::Time>& out, const sql::Value& v);

/// Assign for any integer width, through the 64-bit forms.
template <typename M>
bool AssignAny(M& out, const sql::Value& v) {
  if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M> && !std::is_same_v<M, std::uint64_t>) {
    std::uint64_t wide = 0;
    const bool ok = Assign(wide, v);
    out = static_cast<M>(wide);
    return ok;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M> && !std::is_same_v<M, std::int64_t>) {
    std::int64_t wide = 0;
    const bool ok = Assign(wide, v);
    out = static_cast<M>(wide);
    return ok;
  } else {
    return Assign(out, v);
  }
}

/// Reads one row into `record` by the column map of ColumnsOf; fields without a column keep their value.
template <typename T>
void ReadRow(const TableInfo& table, const std::vector<int>& columns, const std::vector<sql::Value>& row, T& record,
             OperationErrors& errors) {
  std::size_t i = 0;
  record::ForEachField(record, [&](std::string_view, unsigned, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    const int column = columns[i];
    if constexpr (KindOf<M>() != FieldKind::kAssociation) {
      if (column >= 0) {
        const sql::Value& value = row[static_cast<std::size_t>(column)];
        if (!AssignAny(member, value)) errors.Add(ConversionError(table, i, value));
      }
    }
    ++i;
  });
}

/// A field as a statement parameter; an empty optional is NULL.
template <typename M>
sql::Value ToValue(const M& member) {
  if constexpr (std::is_same_v<M, std::optional<time::Time>>) {
    return member ? sql::Value(*member) : sql::Value();
  } else {
    return sql::Value(member);
  }
}

/// The values of the record's columns in field order, the key left out unless `with_key`.
template <typename T>
std::vector<sql::Value> ColumnValues(const T& record, bool with_key) {
  std::vector<sql::Value> values;
  record::ForEachField(record, [&](std::string_view, unsigned marks, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (KindOf<M>() != FieldKind::kAssociation) {
      if (with_key || (marks & record::kPrimaryKey) == 0) values.push_back(ToValue(member));
    }
  });
  return values;
}

/// The primary key of a record (0 when it has none).
template <typename T>
std::uint64_t KeyOf(const T& record) {
  std::uint64_t key = 0;
  record::ForEachField(record, [&](std::string_view, unsigned marks, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (KindOf<M>() == FieldKind::kUnsigned) {
      if (marks & record::kPrimaryKey) key = static_cast<std::uint64_t>(member);
    }
  });
  return key;
}

/// Calls `visit(member)` for the unsigned field called `name` (the belongs-to key of an association).
template <typename T, typename Visit>
void WithUnsignedField(T& record, std::string_view name, Visit&& visit) {
  record::ForEachField(record, [&](std::string_view field, unsigned, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (KindOf<M>() == FieldKind::kUnsigned) {
      if (field == name) visit(member);
    }
  });
}

/// The record's creation and update times, set to `now` where they still hold the zero time.
template <typename T>
void StampNew(T& record, const time::Time& now) {
  record::ForEachField(record, [&](std::string_view field, unsigned, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<M, time::Time>) {
      if ((field == "CreatedAt" || field == "UpdatedAt") && member.IsZero()) member = now;
    }
  });
}

/// The record's update time, set to `now`.
template <typename T>
void StampUpdate(T& record, const time::Time& now) {
  record::ForEachField(record, [&](std::string_view field, unsigned, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<M, time::Time>) {
      if (field == "UpdatedAt") member = now;
    }
  });
}

/// Stores a new key into the record's primary key.
template <typename T>
void SetKey(T& record, std::uint64_t key) {
  record::ForEachField(record, [&](std::string_view, unsigned marks, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (KindOf<M>() == FieldKind::kUnsigned) {
      if (marks & record::kPrimaryKey) member = static_cast<M>(key);
    }
  });
}

}  // namespace detail

}  // namespace velk::orm
