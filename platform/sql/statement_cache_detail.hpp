#pragma once

// The prepared statements a connection keeps; the connection's internals behind platform/sql/connection.hpp.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sql/nonblocking_detail.hpp"

namespace velk::sql::detail {

/// Prepared statements keyed by their text, at most `capacity`; the least recently used one is closed beyond it.
/// Must be destroyed before the connection its statements belong to.
class StatementCache {
 public:
  /// An empty cache holding at most `capacity` statements.
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  /// The statement prepared for `text`, marked as the most recently used, or nullptr.
  MYSQL_STMT* Find(std::string_view text);
  /// Keeps `stmt`, prepared for `text` (not kept yet), closing the least recently used one when full; returns it.
  MYSQL_STMT* Add(std::string_view text, StmtPtr stmt);
  /// Closes and drops the statement prepared for `text`, if any.
  void Forget(std::string_view text);
  /// Number of statements kept.
  std::size_t Size() const { return statements_.size(); }

 private:
  struct Cached {
    std::string text;
    StmtPtr stmt;
  };

  std::size_t capacity_;
  std::list<Cached> statements_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> by_text_;
};

}  // namespace velk::sql::detail
