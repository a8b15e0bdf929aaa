#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/access/access.hpp"
#include "platform/error/result.hpp"
#include "platform/sql/pool.hpp"
#include "platform/time/time.hpp"

namespace velk::accounts {

/// Shortest and longest life of a share link, in seconds.
inline constexpr std::int64_t kShortestShare = 3600;
inline constexpr std::int64_t kLongestShare = 31536000;

/// One row of `shares`; its token is never stored, only its hash.
struct Share {
  std::uint64_t id = 0;
  std::uint64_t file_id = 0;     ///< a file share's record, else 0
  std::uint64_t storage_id = 0;  ///< a folder share's storage, else 0
  std::string path;              ///< a folder share's folder ("" for the top, else ending in "/")
  std::uint64_t created_by = 0;  ///< the user who made it; 0 for the API token
  time::Time created_at;
  std::optional<time::Time> expires_at;  ///< nullopt: never
};

/// Why `path` names no folder a share can open (not UTF-8, a leading "/", no trailing "/", an empty, "." or ".."
/// segment, a NUL or a backslash, longer than 1024 bytes), or nullopt.
std::optional<std::string> WhyNotSharedFolder(std::string_view path);

/// Share links in the table `shares`. Every look-up reads the table, so a revoked link stops at once everywhere.
class ShareStore {
 public:
  explicit ShareStore(sql::Pool& pool) : pool_(pool) {}

  /// Stores `share` (its id and creation time are set) under a new token, which is returned: the only time it
  /// exists outside the client.
  error::Result<std::string> Create(Share& share, std::optional<std::int64_t> expires_in);
  /// Every share, by id.
  error::Result<std::vector<Share>> List();
  /// Removes a share; false when there was none.
  error::Result<bool> Remove(std::uint64_t id);
  /// What the live share with this token opens, or nullopt (unknown, expired, revoked).
  error::Result<std::optional<access::ShareScope>> Find(std::string_view token);

 private:
  sql::Pool& pool_;
};

}  // namespace velk::accounts
