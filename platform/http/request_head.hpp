#pragma once

#include <cstddef>
#include <string_view>

#include "platform/http/field_limits.hpp"

namespace velk::http {

/// A request target longer than this is answered 414.
inline constexpr std::size_t kMaxTargetBytes = 64 * 1024;

/// A header field line (name, colon, value and the blanks around it) longer than this is answered 431.
/// Just under 64 KiB, so that the field store holds any name or value of an accepted line.
inline constexpr std::size_t kMaxFieldLineBytes = kMaxFieldValueBytes;

/// How far the check of a request's header section has come; carried from one look at the bytes to the next,
/// so that each byte is looked at once however the section arrives.
struct HeadScan {
  std::size_t begin = 0;          ///< where the request line starts, after the empty lines ignored before it
  std::size_t line = 0;           ///< where the line being checked starts
  std::size_t searched = 0;       ///< the bytes before this hold no unchecked line end
  bool in_fields = false;         ///< the request line was checked
  int status = 0;                 ///< the status the section is refused with; 0 while it is acceptable
  std::size_t end = 0;            ///< one past the empty line that ends the section; 0 while it is incomplete
  std::size_t minor_version = 0;  ///< where a minor version above 1 sits, to be read as HTTP/1.1; 0 when none
  std::size_t fields = 0;         ///< the field lines checked so far
};

/// Checks the header section received so far (`data`, from the start of the request) where `scan` left off,
/// before Beast's parser sees it: the request line, bare CR or LF, obs-fold, the field and section sizes
/// (`limit` bounds the whole section) and the number of fields (kMaxFieldCount). Sets `scan.status` or `scan.end` once
/// the bytes decide.
void ScanRequestHead(std::string_view data, std::size_t limit, HeadScan& scan);

/// The status for a request line without its CRLF, 0 when it is well-formed; sets `minor_version` to the
/// offset of the minor version digit of an HTTP/1.x with x above 1 (answered as 1.1), 0 otherwise.
int RequestLineStatus(std::string_view line, std::size_t& minor_version);

/// True when the comma-separated header value holds `token`, compared without regard to case.
bool HeaderHasToken(std::string_view value, std::string_view token);

}  // namespace velk::http
