#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/facts.hpp"
#include "platform/error/error.hpp"
#include "platform/time/time.hpp"

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::media {

/// The states of a record's facts, as stored and shown.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kFailed = "failed";

/// One row of `file_media`: what is known of one file record's contents.
struct MediaRow {
  std::uint64_t file_id = 0;
  std::string status = std::string(kPending);
  std::optional<std::string> reason;   ///< why it failed
  std::optional<std::string> version;  ///< changes whenever the bytes may have changed
  std::optional<std::int64_t> size;
  std::optional<time::Time> modified_at;
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> inode;
  Facts facts;
};

/// The version text of a file's identity on disk: a short hash of device, inode, size and modification time (ns).
std::string VersionOf(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modified_ns);

/// Creates `file_media` when it is missing; safe to run again.
error::Error MigrateMediaTable(sql::Pool& pool);

/// The rows of the records `ids` that have one, by file ID.
error::Error LoadMediaRows(sql::Pool& pool, const std::vector<std::uint64_t>& ids,
                           std::unordered_map<std::uint64_t, MediaRow>& out);

/// Writes `row` as the record's row, replacing the one it had.
error::Error StoreMediaRow(sql::Pool& pool, const MediaRow& row);

/// Up to `limit` file IDs after `after` that want facts: live records without a row, and rows left pending.
error::Error LoadWaitingIDs(sql::Pool& pool, std::uint64_t after, std::size_t limit, std::vector<std::uint64_t>& out);

}  // namespace velk::media
