/*
 * Checks a request's header section as its bytes arrive, and looks up tokens in comma-separated
 * header values. ScanRequestHead cuts the bytes into lines, hands the first to RequestLineStatus
 * and holds the rest to the size and count limits. Its progress lives in the caller's HeadScan as
 * offsets into the data, so each call must pass the earlier bytes again with the new ones
 * appended. Once a status or an end is set, further calls change nothing.
 */
#include "platform/http/request_head.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace velk::http {

namespace {

// A request line this much longer than the longest target without its end is refused without waiting for it:
// room for any sensible method and the version.
constexpr std::size_t kRequestLineSlack = 1024;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What Beast accepts in a target: any byte but blanks and control bytes.
bool IsTargetChar(char c) {
  // Plain char may be signed: without the cast a byte such as 0xE9 would be negative and fail the
  // test against 0x20.
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7F;
}

}  // namespace

int RequestLineStatus(std::string_view line, std::size_t& minor_version) {
  minor_version = 0;
  const std::size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos || method_end == 0) return 400;
  if (!std::all_of(line.begin(), line.begin() + method_end, IsTokenChar)) return 400;
  const std::size_t target_end = line.find(' ', method_end + 1);
  const std::string_view target = line.substr(
      method_end + 1, target_end == std::string_view::npos ? std::string_view::npos : target_end - method_end - 1);
  // Tested before the missing second blank, so that an overlong target whose end has not arrived
  // gets 414 rather than 400.
  if (target.size() > kMaxTargetBytes) return 414;
  if (target_end == std::string_view::npos || target.empty()) return 400;
  if (!std::all_of(target.begin(), target.end(), IsTargetChar)) return 400;
  const std::string_view version = line.substr(target_end + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) || version[6] != '.' ||
      !IsDigit(version[7]))
    return 400;
  if (version[5] >= '2') return 505;
  if (version[5] == '0') return 400;
  // In "GET / HTTP/1.2" the second blank is at 5, so the digit is at 5 + 1 + 7 = 13.
  if (version[7] > '1') minor_version = target_end + 1 + 7;
  return 0;
}

void ScanRequestHead(std::string_view data, std::size_t limit, HeadScan& scan) {
  if (scan.status != 0 || scan.end != 0) return;
  if (!scan.in_fields) {
    // Empty lines before the request line are ignored (one may follow a body).
    while (scan.begin + 2 <= data.size() && data[scan.begin] == '\r' && data[scan.begin + 1] == '\n') scan.begin += 2;
    scan.line = std::max(scan.line, scan.begin);
    scan.searched = std::max(scan.searched, scan.begin);
    if (scan.begin + 1 == data.size() && data[scan.begin] == '\r') return;
  }
  auto refuse = [&scan](int status) { scan.status = status; };
  for (;;) {
    if (scan.in_fields && scan.line < data.size() && (data[scan.line] == ' ' || data[scan.line] == '\t'))
      return refuse(400);  // obs-fold, or blanks before the first field: a front end may read these otherwise
    std::size_t i = scan.searched;
    while (i < data.size() && data[i] != '\r' && data[i] != '\n') ++i;
    if (i < data.size() && data[i] == '\n') return refuse(400);          // a line end without CR
    if (i + 1 < data.size() && data[i + 1] != '\n') return refuse(400);  // a CR alone
    // A CR that is the last byte so far stays unsearched, so that the next call judges it together
    // with the byte after it.
    if (i + 1 >= data.size()) {
      // The line is not complete yet.
      scan.searched = i;
      const std::size_t length = data.size() - scan.line;
      if (!scan.in_fields && length > kMaxTargetBytes + kRequestLineSlack) {
        std::size_t minor = 0;
        const int status = RequestLineStatus(data.substr(scan.line), minor);
        // Even a line that passes as well-formed is refused here, being too long without its end.
        return refuse(status != 0 ? status : 400);
      }
      if (scan.in_fields && length > kMaxFieldLineBytes) return refuse(431);
      // With this line still open at the limit, the section's end could only fall past it.
      if (data.size() >= limit) return refuse(431);
      return;
    }
    const std::string_view line = data.substr(scan.line, i - scan.line);
    scan.line = scan.searched = i + 2;
    if (!scan.in_fields) {
      if (const int status = RequestLineStatus(line, scan.minor_version); status != 0) return refuse(status);
      // scan.line has already moved on, so i - line.size() is where this line starts; after one
      // ignored empty line, offset 13 becomes 15.
      if (scan.minor_version != 0) scan.minor_version += i - line.size();
      scan.in_fields = true;
    } else if (line.empty()) {
      if (i + 2 > limit) return refuse(431);
      scan.end = i + 2;
      return;
    } else if (line.size() > kMaxFieldLineBytes || ++scan.fields > kMaxFieldCount) {
      return refuse(431);
    }
    if (scan.line > limit) return refuse(431);
  }
}

// Compares whole elements: in "keep-alive, Upgrade" the token "upgrade" fails on the first, then
// matches the second once its leading blank is trimmed.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (boost::beast::iequals(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace velk::http
