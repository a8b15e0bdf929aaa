/*
 * Finds prepared statements by text and orders them by last use; map keys view the text stored in
 * the list nodes, so a map entry must go before its node.
 */
#include <utility>

#include "platform/sql/statement_cache_detail.hpp"

namespace velk::sql::detail {

MYSQL_STMT* StatementCache::Find(std::string_view text) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return nullptr;
  // Splicing relinks the node in place, so the iterator in the map stays valid.
  statements_.splice(statements_.begin(), statements_, it->second);
  return it->second->stmt.get();
}

MYSQL_STMT* StatementCache::Add(std::string_view text, StmtPtr stmt) {
  if (!statements_.empty() && statements_.size() >= capacity_) {
    by_text_.erase(statements_.back().text);
    statements_.pop_back();
  }
  statements_.push_front(Cached{std::string(text), std::move(stmt)});
  by_text_.emplace(statements_.front().text, statements_.begin());
  return statements_.front().stmt.get();
}

void StatementCache::Forget(std::string_view text) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return;
  // Copied first, because erasing the map entry invalidates `it`.
  auto entry = it->second;
  by_text_.erase(it);
  statements_.erase(entry);
}

}  // namespace velk::sql::detail
