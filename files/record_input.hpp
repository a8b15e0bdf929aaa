#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "files/records.hpp"
#include "module/id/record_id.hpp"
#include "platform/http/request.hpp"

namespace velk::files {

/// The largest key the `int unsigned` key columns hold.
inline constexpr std::uint64_t kMaxKey = id::kMaxRecordID;
/// The most bytes a RelativePath may have (the column is varchar(255)).
inline constexpr std::size_t kMaxRelativePathBytes = 255;

/// The write a request body is decoded for; it decides which fields are required.
enum class WriteKind {
  kCreate,   ///< POST: StorageID and RelativePath required, FileType defaults to filetype_text, "ID" ignored
  kReplace,  ///< PUT: ID, StorageID and RelativePath required, FileType defaults to filetype_text
  kPatch,    ///< PATCH: every field optional, "ID" ignored (the path names the record)
};

/// The writable fields of a file record as a request body gives them; a field the body left out is nullopt.
struct RecordInput {
  std::optional<std::uint64_t> ID;
  std::optional<std::uint64_t> StorageID;
  std::optional<std::string> RelativePath;
  std::optional<std::int64_t> FileType;

  /// Copies the fields that are set into `file`; the rest of `file` stays as it is.
  void ApplyTo(File& file) const;
};

/// Decodes and checks a body for `kind`. Keys other than "ID", "StorageID", "RelativePath" and "FileType" are
/// ignored. A body that is no JSON object, or a field of the wrong JSON type, raises through
/// HandleError(ErrDecodingJSON, ...) (400); a field that is missing or out of its range raises a StatusError 400
/// whose message names the field. Both are located at `where`.
RecordInput ParseRecordInput(std::string_view body, WriteKind kind,
                             std::source_location where = std::source_location::current());

/// ParseRecordInput on the request's body; a body over the server's limit raises a StatusError 413 first.
RecordInput ReadRecordInput(const http::Request& r, WriteKind kind,
                            std::source_location where = std::source_location::current());

/// Why `path` cannot be stored as a RelativePath (empty, over 255 bytes, not UTF-8, absolute, a "." or ".."
/// segment, a NUL byte, another control character or a backslash), or empty text when it can.
std::string RelativePathProblem(std::string_view path);

}  // namespace velk::files
