#pragma once

#include <string>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace velk::files {

/// Marks a reply as stored content that must not act on the API's origin: "Content-Security-Policy: sandbox" keeps
/// an HTML or SVG file from running script, "X-Content-Type-Options: nosniff" keeps a browser to the type sent.
void MarkAsStoredContent(http::ResponseWriter& w);

/// Answers `r` with the file at `path`: its Content-Type sniffed from its first 512 bytes, validators, conditionals
/// and ranges for a regular file, "?download=1" as an attachment named by the path's last segment. Raises
/// ErrReadingFile ("open …" / "read …") when the file cannot be opened or read.
void ServeRawFile(http::ResponseWriter& w, const http::Request& r, const std::string& path);

}  // namespace velk::files
