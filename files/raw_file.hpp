#pragma once

#include <string>
#include <string_view>

#include "platform/fs/confinement.hpp"
#include "platform/fs/refusal.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace velk::files {

/// Marks a reply as stored content that must not act on the API's origin: "Content-Security-Policy: sandbox" keeps
/// an HTML or SVG file from running script, "X-Content-Type-Options: nosniff" keeps a browser to the type sent,
/// "Cache-Control: no-cache" makes a browser revalidate, so a record whose path changed shows its new file.
void MarkAsStoredContent(http::ResponseWriter& w);

/// Answers `r` with the file at `relative` below the storage root `stored_root`, confined to `where` (what
/// StorageRoots::Confine gave for that root): its Content-Type sniffed from its first 512 bytes, validators,
/// conditionals and ranges, "?download=1" as an attachment named by the path's last segment. The file must be a
/// regular file inside the root or another allowed directory: a root outside the storage roots, a link that leads
/// elsewhere, a FIFO or a device raises 403 naming why, and nothing of it is read. Raises ErrReadingFile
/// ("open <root>/<relative>: …" / "read …") when the file cannot be opened or read, or is a directory.
void ServeRawFile(http::ResponseWriter& w, const http::Request& r, const fs::Confined<fs::Confinement>& where,
                  std::string_view stored_root, std::string_view relative);

}  // namespace velk::files
