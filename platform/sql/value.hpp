#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sql/db_error.hpp"
#include "platform/time/time.hpp"

namespace velk::sql {

/// One statement parameter or one column value: NULL, a signed or unsigned 64-bit integer, text (any bytes) or a
/// point in time. DATE, DATETIME and TIMESTAMP columns read as Time (wall clock in the local zone, all-zero values as
/// the zero Time); integer columns as int64 or uint64 by their UNSIGNED flag; every other column as text.
class Value {
 public:
  /// The alternatives, in index order; std::monostate is NULL.
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, time::Time>;

  /// NULL.
  Value() = default;
  /// NULL.
  Value(std::nullptr_t) {}
  /// A signed integer.
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  /// An unsigned integer (bool too, as 0 or 1).
  template <std::unsigned_integral T>
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  /// Text.
  Value(std::string v) : v_(std::move(v)) {}
  /// Text.
  Value(std::string_view v) : v_(std::string(v)) {}
  /// Text.
  Value(const char* v) : v_(std::string(v)) {}
  /// A point in time; sent as local wall-clock text.
  Value(time::Time v) : v_(v) {}

  /// Holds `v`, as assigning Value(v) would.
  template <class T>
  requires std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t> || std::same_as<T, time::Time>
  void Set(T v) { v_ = v; }
  /// Holds text, in the room of the text held before when there is one.
  void SetText(std::string_view text) {
    if (auto* held = std::get_if<std::string>(&v_)) {
      held->assign(text);
    } else {
      v_.emplace<std::string>(text);
    }
  }

  /// True for NULL.
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  /// A pointer to the value when it holds a T, else nullptr.
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }
  /// The underlying variant, for std::visit.
  const Storage& Get() const { return v_; }

  /// Same alternative and same value.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

/// The rows of one statement, with the counters the server reported for it.
struct ResultSet {
  /// Returned by ColumnIndex for a name that is not a column.
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  std::vector<std::string> columns;      ///< column names (labels), in result order
  std::vector<std::vector<Value>> rows;  ///< one value per column in each row
  std::uint64_t affected_rows = 0;       ///< rows changed by an INSERT, UPDATE or DELETE
  std::uint64_t last_insert_id = 0;      ///< AUTO_INCREMENT value of the last insert, 0 when none

  /// The index of the first column called `name`, or kNoColumn; look it up once, then index the rows.
  std::size_t ColumnIndex(std::string_view name) const;
};

/// Time::FromLocalCivil with a memo per thread of the wall-clock hours met lately that no zone transition touches: a
/// result set's times fall in few hours (a record's creation and update time, records made in one batch), and a hit
/// skips the zone look-ups and the date arithmetic.
std::optional<time::Time> LocalTimeFromCivil(const time::CivilTime& civil);

/// Reads the text form of a DATE, DATETIME or TIMESTAMP value (10, 19 or 21 to 26 characters) as a wall-clock time
/// in the local zone; all-zero values give the zero Time. Anything else fails with "invalid time string: <text>".
DbError ParseTime(std::string_view text, time::Time& out);
/// ParseTime without the error: false, `out` untouched, where ParseTime fails.
bool ReadTime(std::string_view text, time::Time& out);

/// The text a Time parameter is sent as: local "YYYY-MM-DD hh:mm:ss" plus ".f" to ".ffffff" when the microseconds
/// are not zero (trailing zeros dropped); "0000-00-00" for the zero Time.
std::string FormatTime(const time::Time& time);

}  // namespace velk::sql
