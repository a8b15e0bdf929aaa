#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/orm/db.hpp"

namespace velk::files {

/// Largest page a client may ask for.
inline constexpr std::uint64_t kMaxPageSize = 10'000;

/// The opt-in paging and filters of the listing, as read from the request's query.
struct ListQuery {
  std::optional<std::uint64_t> limit;    ///< page size, 1..kMaxPageSize
  std::optional<std::uint64_t> after;    ///< only records with a larger ID
  std::optional<std::uint64_t> storage;  ///< only records of this StorageID
  std::optional<std::int64_t> type;      ///< only records of this FileType, 0..3
  std::optional<std::string> path;       ///< only records whose RelativePath starts with these bytes
  bool direct_only = false;              ///< depth=1: no further "/" after `path`

  /// True when any of the parameters was given: only then does the listing change.
  bool Any() const { return limit || after || storage || type || path; }
};

/// The test that a record's RelativePath starts with a given prefix, byte for byte whatever the column's collation
/// ("%" and "_" stand for themselves); it takes the prefix as its kPathPrefixParams parameters.
inline constexpr std::string_view kPathPrefixTest =
    "CHAR_LENGTH(`relative_path`) >= CHAR_LENGTH(?) AND LEFT(`relative_path`, CHAR_LENGTH(?)) = ? COLLATE "
    "utf8mb4_bin";
/// How many times kPathPrefixTest takes its prefix.
inline constexpr int kPathPrefixParams = 3;

/// The parameters of a storage's folders route.
struct FolderQuery {
  std::string path;                    ///< the folder: empty for the top, else ending in "/"
  std::optional<std::uint64_t> limit;  ///< page size, 1..kMaxPageSize
  std::optional<std::string> after;    ///< only subfolders whose names sort after these bytes
};

/// Reads the parameters from a still-encoded query ("+" is a blank); unknown parameters are ignored. An invalid
/// value, or a parameter given twice, raises a StatusError 400 whose message names the parameter.
ListQuery ParseListQuery(std::string_view raw_query);

/// Reads the folders route's parameters as ParseListQuery reads the listing's; a path that is not a folder (no
/// trailing "/", a leading "/", a "." or ".." segment) raises a StatusError 400 that says why.
FolderQuery ParseFolderQuery(std::string_view raw_query);

/// The condition on `files` that selects what `query` asks for (empty text when it filters nothing); every value
/// travels as a bound parameter.
orm::Condition ListCondition(const ListQuery& query);

/// The target of the page after the one that ended with the record `last_id`: `base` ("/api/v1/files") with the
/// query's parameters and after=`last_id`.
std::string NextPageTarget(std::string_view base, const ListQuery& query, std::uint64_t last_id);

/// The target of the folders page after the one that ended with the subfolder `last_name`.
std::string NextFolderPageTarget(std::string_view base, const FolderQuery& query, std::string_view last_name);

}  // namespace velk::files
