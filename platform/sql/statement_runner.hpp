#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/connection.hpp"

namespace velk::sql {

/// One statement call waiting for a connection to run on. Refers to its callable, which must outlive it, so that
/// passing it on costs no allocation.
class StatementCall {
 public:
  /// Refers to `call`, a `DbError(Connection&)`; once `*handed_over` is true the call has given rows to its caller.
  template <class Call>
  explicit StatementCall(Call& call, const bool* handed_over = nullptr)
      : call_(&call),
        run_([](void* target, Connection& conn) { return (*static_cast<Call*>(target))(conn); }),
        handed_over_(handed_over) {}

  /// Runs the call on `conn`.
  DbError operator()(Connection& conn) const { return run_(call_, conn); }
  /// True while running the call once more, on another connection, would not repeat what its caller has seen.
  bool Repeatable() const { return handed_over_ == nullptr || !*handed_over_; }

 private:
  void* call_;
  DbError (*run_)(void*, Connection&);
  const bool* handed_over_;
};

/// Connection's statement calls for a type that runs them on a connection of its own (a borrowed one, one from a
/// pool); `Derived` provides `DbError Run(const StatementCall&)`.
template <class Derived>
class StatementRunner {
 public:
  /// Connection::Query on the runner's connection.
  DbError Query(std::string_view text, ResultSet& out) {
    auto call = [&](Connection& conn) { return conn.Query(text, out); };
    return Self().Run(StatementCall(call));
  }
  /// Connection::QueryEach on the runner's connection.
  DbError QueryEach(std::string_view text, const RowHandler& on_row, ResultSet& out) {
    bool delivered = false;
    const RowHandler noting = [&](const std::vector<std::string>& columns, const std::vector<Value>& row) {
      delivered = true;
      on_row(columns, row);
    };
    auto call = [&](Connection& conn) { return conn.QueryEach(text, noting, out); };
    return Self().Run(StatementCall(call, &delivered));
  }
  /// Connection::Execute on the runner's connection.
  DbError Execute(std::string_view text, const std::vector<Value>& params, ResultSet& out) {
    auto call = [&](Connection& conn) { return conn.Execute(text, params, out); };
    return Self().Run(StatementCall(call));
  }
  /// Connection::ExecuteEach on the runner's connection.
  DbError ExecuteEach(std::string_view text, const std::vector<Value>& params, const RowHandler& on_row,
                      ResultSet& out) {
    bool delivered = false;
    const RowHandler noting = [&](const std::vector<std::string>& columns, const std::vector<Value>& row) {
      delivered = true;
      on_row(columns, row);
    };
    auto call = [&](Connection& conn) { return conn.ExecuteEach(text, params, noting, out); };
    return Self().Run(StatementCall(call, &delivered));
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace velk::sql
