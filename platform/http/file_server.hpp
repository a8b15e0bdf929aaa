#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http/file_version.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace velk::http {

/// Answers `r` with the content of the open file `fd` of `size` bytes, modified at `modified_unix_seconds`
/// (0: unknown), as RFC 7232 and RFC 7233 describe: Last-Modified, conditional requests (304, 412), byte ranges
/// (206, multipart/byteranges, 416). The resource has no entity tag unless the caller set "ETag" on `w`.
/// Content-Type: the one already set on `w`, else by the extension of `name`, else sniffed. Does not close `fd`
/// and does not move its offset.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int fd, std::uint64_t size,
                  std::int64_t modified_unix_seconds);

/// An open file to serve as it stood when its reply began.
struct FileContent {
  int fd = -1;                    ///< stays open; its offset is not moved
  FileVersion version;            ///< read from `fd` before anything of it was read for the reply
  std::string_view content_type;  ///< decided by the caller; empty: the reply carries no Content-Type
  std::string_view prefix;        ///< the file's first bytes, read after `version`: sent from here, not read again
};

/// Answers `r` with `content` as ServeContent does, with a strong ETag and Last-Modified from its version. If the
/// file changes while it is served, the reply stops short of its length (the connection cannot be reused), so a
/// client never receives a complete reply mixed from two versions.
void ServeFileContent(ResponseWriter& w, const Request& r, const FileContent& content);

/// Writes a plain-text error reply: `status`, then `text` and a line end, marked as not to be sniffed.
void WriteTextError(ResponseWriter& w, std::string_view text, int status);

}  // namespace velk::http
