#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/db.hpp"

namespace velk::files {

/// Largest page a client may ask for.
inline constexpr std::uint64_t kMaxPageSize = 10'000;

/// Longest q, in characters: no file name is longer.
inline constexpr std::size_t kMaxSearchLength = 255;

/// What a listing may be ordered by besides the ID.
enum class SortKey { kName, kModified, kSize };

/// An order=: the key, and whether it runs from the largest down.
struct ListOrder {
  SortKey key = SortKey::kName;
  bool descending = false;
};

/// Where an ordered page ends: the last record's ID and its key (nothing for a record without one, as one without
/// media facts has no size). The key is the file name, a size in decimal, or a time as "YYYY-MM-DD hh:mm:ss.ffffff".
struct ListCursor {
  ListOrder order;
  std::uint64_t id = 0;
  std::optional<std::string> key;
};

/// The opt-in paging and filters of the listing, as read from the request's query.
struct ListQuery {
  std::optional<std::uint64_t> limit;    ///< page size, 1..kMaxPageSize
  std::optional<std::uint64_t> after;    ///< only records with a larger ID
  std::optional<std::uint64_t> storage;  ///< only records of this StorageID
  std::optional<std::int64_t> type;      ///< only records of this FileType, 0..3
  std::optional<std::string> path;       ///< only records whose RelativePath starts with these bytes
  bool direct_only = false;              ///< depth=1: no further "/" after `path`
  std::optional<std::string> q;          ///< as given: its words must all be in the file name
  std::vector<std::string> words;        ///< q split on blanks
  std::optional<ListOrder> order;        ///< order=; the ID when absent
  std::optional<ListCursor> cursor;      ///< cursor=: only records after it in `order`

  /// True when any of the parameters was given: only then does the listing change.
  bool Any() const { return limit || after || storage || type || path || q || order; }
};

/// The test that a record's RelativePath starts with a given prefix, byte for byte whatever the column's collation
/// ("%" and "_" stand for themselves); AddPathPrefixParams binds its parameters.
inline constexpr std::string_view kPathPrefixTest =
    "`relative_path` LIKE ? ESCAPE '!' AND CHAR_LENGTH(`relative_path`) >= CHAR_LENGTH(?) AND "
    "LEFT(`relative_path`, CHAR_LENGTH(?)) = ? COLLATE utf8mb4_bin";

/// Appends the parameters of kPathPrefixTest for `prefix`.
void AddPathPrefixParams(std::vector<sql::Value>& params, const std::string& prefix);

/// `text` as a LIKE pattern with "!" as its escape: every character stands for itself.
std::string LikeLiteral(std::string_view text);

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

/// The ORDER BY text of an ordered listing: its key (records without one last), then the ID, in the order's
/// direction. Empty for the ID order.
std::string ListOrderTerms(const ListQuery& query);

/// The statement that reads a record's size or modified key as ListCursor keeps it, from its ID (the one parameter);
/// empty for the name, which the record itself holds.
std::string CursorKeyStatement(SortKey key);

/// A record's file name: the last segment of its RelativePath.
std::string_view FileName(std::string_view relative_path);

/// The cursor as the cursor= value carries it, and back (nothing when `text` is not one).
std::string EncodeCursor(const ListCursor& cursor);
std::optional<ListCursor> DecodeCursor(std::string_view text);

/// The target of the page after the one that ended with the record `last_id`: `base` ("/api/v1/files") with the
/// query's parameters and after=`last_id`.
std::string NextPageTarget(std::string_view base, const ListQuery& query, std::uint64_t last_id);

/// The target of the ordered page after the one that ended at `cursor`: the query's parameters and cursor=.
std::string NextPageTarget(std::string_view base, const ListQuery& query, const ListCursor& cursor);

/// The target of the folders page after the one that ended with the subfolder `last_name`.
std::string NextFolderPageTarget(std::string_view base, const FolderQuery& query, std::string_view last_name);

}  // namespace velk::files
