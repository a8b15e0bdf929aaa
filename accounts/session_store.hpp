#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "accounts/user.hpp"
#include "platform/error/result.hpp"
#include "platform/sql/pool.hpp"

namespace velk::accounts {

/// The user behind a live session.
struct SessionUser {
  std::uint64_t user_id = 0;
  std::string name;
  Role role = Role::kViewer;
  std::optional<std::vector<std::uint64_t>> storages;
};

/// Sessions in the table `sessions`, keyed by the hash of their token, with a short in-process memory of recent
/// look-ups: a session ended on another instance stops working here within `cache_validity`.
class SessionStore {
 public:
  /// Sessions on `pool` that expire after `idle` without use.
  SessionStore(sql::Pool& pool, std::chrono::seconds idle,
               std::chrono::milliseconds cache_validity = std::chrono::seconds(5))
      : pool_(pool), idle_(idle), cache_validity_(cache_validity) {}

  /// Starts a session for `user_id`; its token, which is stored only as a hash.
  error::Result<std::string> Start(std::uint64_t user_id);
  /// The user of the live session with this token, or nullopt; extends the session's idle expiry.
  error::Result<std::optional<SessionUser>> Find(const std::string& token);
  /// Ends the session with this token.
  error::Result<void> End(const std::string& token);
  /// Ends every session of `user_id` (a password change, a removal, a changed role).
  error::Result<void> EndAllOf(std::uint64_t user_id);

 private:
  struct Cached {
    SessionUser user;
    std::chrono::steady_clock::time_point fetched;
  };

  sql::Pool& pool_;
  std::chrono::seconds idle_;
  std::chrono::milliseconds cache_validity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Cached> cache_;  // by token hash
};

}  // namespace velk::accounts
