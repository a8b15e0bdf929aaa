#pragma once

// Parameter and result buffers of prepared statements; the connection's internals behind
// platform/sql/connection.hpp.

#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sql/db_error.hpp"
#include "platform/sql/value.hpp"
#include "platform/sql/value_conversion_detail.hpp"

namespace velk::sql::detail {

/// The parameters of one execution bound to a statement; refers to `params`, which must outlive it.
class ParamBindings {
 public:
  /// Describes `params`: integers as BIGINT (unsigned ones flagged), text as bytes, times as local wall-clock text.
  explicit ParamBindings(const std::vector<Value>& params);
  /// Binds the parameters to `stmt`; false when the library refuses them (the statement's error says why).
  bool BindTo(MYSQL_STMT* stmt);

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> time_texts_;
};

/// The buffers the columns of an executed statement's rows are fetched into, and how each becomes a Value.
class ResultBindings {
 public:
  /// Buffers for the columns of `meta`. A text buffer starts as long as the longest value when the result is stored
  /// (STMT_ATTR_UPDATE_MAX_LENGTH), else at most kTextBufferStart long; a longer value grows it as it comes.
  explicit ResultBindings(MYSQL_RES* meta);
  /// Binds the buffers as `stmt`'s result; false when the library refuses them.
  bool BindTo(MYSQL_STMT* stmt);
  /// The column names (labels), in result order.
  const std::vector<std::string>& Columns() const { return columns_; }
  /// The row `stmt` has just fetched into the buffers, one value per column into `row`.
  DbError Read(MYSQL_STMT* stmt, std::vector<Value>& row);

  /// The largest first buffer of a text column whose longest value is not known.
  static constexpr unsigned long kTextBufferStart = 1024;

 private:
  // Fetches a value that did not fit into column `i`'s buffer again, into a buffer grown to hold it.
  bool FetchWhole(MYSQL_STMT* stmt, unsigned i);

  std::vector<std::string> columns_;
  std::vector<Kind> kinds_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::int64_t> ints_;
  std::vector<MYSQL_TIME> times_;
  std::vector<std::vector<char>> texts_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
};

}  // namespace velk::sql::detail
