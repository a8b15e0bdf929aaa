#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/request.hpp"

namespace velk::access {

/// What a share link opens: one record, or a folder (and everything below it) of one storage.
struct ShareScope {
  std::uint64_t share_id = 0;
  std::uint64_t file_id = 0;     ///< the record of a file share; 0 for a folder share
  std::uint64_t storage_id = 0;  ///< the storage of a folder share
  std::string path;              ///< the folder of a folder share: empty for the top, else ending in "/"
};

/// Who a request acts for and what it may see; set on the request by the access step, read by the handlers.
struct Access {
  std::uint64_t user_id = 0;  ///< 0 for the API token and for a share link
  std::string user_name;
  bool admin = false;
  bool by_cookie = false;                              ///< the credential was the session cookie
  std::optional<std::vector<std::uint64_t>> storages;  ///< nullopt: every storage
  std::optional<ShareScope> share;                     ///< set for a share link: only what it opens

  /// True when nothing is hidden from this caller.
  bool SeesEverything() const { return !share && !storages; }
  /// True when records of `storage_id` may be seen at all (a folder share: its one storage).
  bool MaySeeStorage(std::uint64_t storage_id) const {
    if (share) return share->file_id == 0 && share->storage_id == storage_id;
    return !storages || std::find(storages->begin(), storages->end(), storage_id) != storages->end();
  }
};

/// The access the request carries; nullptr when none was set (accounts off: nothing is hidden).
inline const Access* Of(const http::Request& r) { return static_cast<const Access*>(r.access.get()); }

/// Whose Idempotency-Keys a request uses: "user:<id>" for a user's session, "" for the token or without accounts.
inline std::string CallerKey(const http::Request& r) {
  const Access* access = Of(r);
  return access == nullptr || access->user_id == 0 ? std::string() : "user:" + std::to_string(access->user_id);
}

/// Sets the request's access.
inline void Set(http::Request& r, Access access) { r.access = std::make_shared<const Access>(std::move(access)); }

}  // namespace velk::access
