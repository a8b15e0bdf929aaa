#include "platform/http/file_server.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_date.hpp"
#include "platform/http/media_types.hpp"
#include "platform/http/range.hpp"
#include "platform/http/sniff.hpp"

namespace velk::http {
namespace {

enum class Condition { kNone, kTrue, kFalse };

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view FieldValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

// Splits one entity tag (W/"x" or "x") off the front of `text`; an empty tag when the front is not one.
std::string_view ScanETag(std::string_view text, std::string_view& rest) {
  text = TrimBlanks(text);
  std::size_t start = text.starts_with("W/") ? 2 : 0;
  rest = {};
  if (text.size() < start + 2 || text[start] != '"') return {};
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      rest = text.substr(i + 1);
      return text.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) { return !a.empty() && a == b && a.front() == '"'; }

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Walks an entity-tag list; true when "*" or a tag matching `etag` (by `match`) comes before anything malformed.
template <typename Match>
bool ListMatches(std::string_view list, std::string_view etag, Match match) {
  while (true) {
    list = TrimBlanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    const std::string_view tag = ScanETag(list, rest);
    if (tag.empty()) return false;
    if (match(tag, etag)) return true;
    list = rest;
  }
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Condition CheckIfMatch(const Request& r, std::string_view etag) {
  const std::string_view value = r.Header("If-Match");
  if (value.empty()) return Condition::kNone;
  return ListMatches(value, etag, StrongMatch) ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfUnmodifiedSince(const Request& r, std::int64_t modified) {
  const std::string_view value = r.Header("If-Unmodified-Since");
  if (value.empty() || modified == 0) return Condition::kNone;
  const auto date = ParseHTTPDate(value);
  if (!date) return Condition::kNone;
  return modified <= *date ? Condition::kTrue : Condition::kFalse;
}

// kFalse means "a listed tag matches": the request's precondition fails.
Condition CheckIfNoneMatch(const Request& r, std::string_view etag) {
  const std::string_view value = r.Header("If-None-Match");
  if (value.empty()) return Condition::kNone;
  return ListMatches(value, etag, WeakMatch) ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfModifiedSince(const Request& r, std::int64_t modified) {
  if (!IsGetOrHead(r)) return Condition::kNone;
  const std::string_view value = r.Header("If-Modified-Since");
  if (value.empty() || modified == 0) return Condition::kNone;
  const auto date = ParseHTTPDate(value);
  if (!date) return Condition::kNone;
  return modified <= *date ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfRange(const Request& r, std::string_view etag, std::int64_t modified) {
  if (!IsGetOrHead(r)) return Condition::kNone;
  const std::string_view value = r.Header("If-Range");
  if (value.empty()) return Condition::kNone;
  std::string_view rest;
  const std::string_view tag = ScanETag(value, rest);
  if (!tag.empty()) return StrongMatch(tag, etag) ? Condition::kTrue : Condition::kFalse;
  if (modified == 0) return Condition::kFalse;
  const auto date = ParseHTTPDate(value);
  return date && *date == modified ? Condition::kTrue : Condition::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.erase("Content-Type");
  h.erase("Content-Length");
  h.erase("Content-Encoding");
  if (!FieldValue(h, "ETag").empty()) h.erase("Last-Modified");
  w.WriteHeader(304);
}

// True when the request is answered by its preconditions; otherwise `range` is the Range header still to honour.
bool CheckPreconditions(ResponseWriter& w, const Request& r, std::int64_t modified, std::string_view& range) {
  const std::string etag(FieldValue(w.Header(), "ETag"));
  Condition condition = CheckIfMatch(r, etag);
  if (condition == Condition::kNone) condition = CheckIfUnmodifiedSince(r, modified);
  if (condition == Condition::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(r, etag)) {
    case Condition::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Condition::kNone:
      if (CheckIfModifiedSince(r, modified) == Condition::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Condition::kTrue:
      break;
  }
  range = r.Header("Range");
  if (!range.empty() && CheckIfRange(r, etag, modified) == Condition::kFalse) range = {};
  return false;
}

// The extension of the last path element, from its final dot; "" when it has none.
std::string_view Extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::optional<std::string> Sniff(int fd, std::uint64_t size) {
  std::array<char, kSniffLength> buffer{};
  const std::size_t want = size < buffer.size() ? static_cast<std::size_t>(size) : buffer.size();
  std::size_t have = 0;
  while (have < want) {
    const ssize_t n = ::pread(fd, buffer.data() + have, want - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return std::string(DetectContentType(std::string_view(buffer.data(), have)));
}

std::string RandomBoundary() {
  std::array<unsigned char, 30> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

// The most parts a multipart reply has; more ranges than this, after merging, give the whole file.
constexpr std::size_t kMaxRanges = 100;

// Bytes held back until the file is checked once more: a change seen then cuts the reply short.
constexpr std::uint64_t kFinalPiece = 64 * 1024;

// Sends `range` of `fd`. With `guard`, the last kFinalPiece bytes go out only while the file is still that version,
// so a reply never completes with bytes of two versions; a changed file ends the reply here, short of its length.
// `prefix`: the file's first bytes, already read; a range inside them is sent from there.
bool SendRange(ResponseWriter& w, int fd, const ByteRange& range, const FileVersion* guard, std::string_view prefix) {
  const auto send = [&](std::uint64_t start, std::uint64_t length) {
    if (start + length <= prefix.size()) return w.Write(prefix.substr(start, length));
    return w.WriteFile(fd, start, length);
  };
  if (guard == nullptr) return send(range.start, range.length);
  const std::uint64_t early = range.length > kFinalPiece ? range.length - kFinalPiece : 0;
  if (early > 0 && !send(range.start, early)) return false;
  // Bytes read before this check are of the version it confirms, as are those read after it.
  if (FileVersion::Current(fd) != *guard) return false;
  return send(range.start + early, range.length - early);
}

// The status line, framing headers and body for content that passed its preconditions; `content_type` (may be
// empty) heads each part of a multipart reply.
void ServeBody(ResponseWriter& w, const Request& r, int fd, std::uint64_t size, std::string_view content_type,
               std::string_view range_header, const FileVersion* guard, std::string_view prefix) {
  auto parsed = ParseRange(range_header, size);
  if (const auto* error = std::get_if<RangeError>(&parsed)) {
    if (*error == RangeError::kNoOverlap) {
      w.Header().set("Content-Range", "bytes */" + std::to_string(size));
      WriteTextError(w, "invalid range: failed to overlap", 416);
    } else {
      WriteTextError(w, "invalid range", 416);
    }
    return;
  }
  auto& ranges = std::get<std::vector<ByteRange>>(parsed);
  // Ranges that add up to more than the file are answered with the file once, as before they were merged.
  std::uint64_t requested = 0;
  for (const auto& range : ranges) {
    requested += range.length;
    if (requested > size) break;  // stops before the sum could wrap
  }
  if (requested > size) ranges.clear();
  // Merged, no byte is sent twice, however many overlapping ranges were asked for; very many parts that remain
  // would cost more in part headers than the file itself.
  ranges = CoalesceRanges(std::move(ranges));
  if (ranges.size() > kMaxRanges) ranges.clear();

  const bool head = r.method == "HEAD";
  Headers& h = w.Header();
  h.set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& range = ranges.front();
    h.set("Content-Range", ContentRange(range, size));
    h.set("Content-Length", std::to_string(range.length));
    w.WriteHeader(206);
    if (!head && range.length > 0) SendRange(w, fd, range, guard, prefix);
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    std::vector<std::string> part_heads;
    part_heads.reserve(ranges.size());
    std::uint64_t length = 0;
    for (const auto& range : ranges) {
      std::string part = part_heads.empty() ? "" : "\r\n";
      part += "--" + boundary + "\r\nContent-Range: " + ContentRange(range, size) + "\r\n";
      if (!content_type.empty()) part += "Content-Type: " + std::string(content_type) + "\r\n";
      part += "\r\n";
      length += part.size() + range.length;
      part_heads.push_back(std::move(part));
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    length += closing.size();
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", std::to_string(length));
    w.WriteHeader(206);
    if (head) return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const bool last = i + 1 == ranges.size();
      if (!w.Write(part_heads[i]) || !SendRange(w, fd, ranges[i], last ? guard : nullptr, prefix)) return;
    }
    w.Write(closing);
    return;
  }
  h.set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (!head && size > 0) SendRange(w, fd, ByteRange{0, size}, guard, prefix);
}

}  // namespace

void WriteTextError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  h.erase("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int fd, std::uint64_t size,
                  std::int64_t modified_unix_seconds) {
  if (modified_unix_seconds != 0) w.Header().set("Last-Modified", time::FormatHTTPDate(modified_unix_seconds));
  std::string_view range_header;
  if (CheckPreconditions(w, r, modified_unix_seconds, range_header)) return;

  std::string content_type(FieldValue(w.Header(), "Content-Type"));
  if (w.Header().find("Content-Type") == w.Header().end()) {
    content_type = TypeByExtension(Extension(name));
    if (content_type.empty()) {
      auto sniffed = Sniff(fd, size);
      if (!sniffed) {
        WriteTextError(w, "500 Internal Server Error", 500);
        return;
      }
      content_type = std::move(*sniffed);
    }
    w.Header().set("Content-Type", content_type);
  }
  ServeBody(w, r, fd, size, content_type, range_header, nullptr, {});
}

void ServeFileContent(ResponseWriter& w, const Request& r, const FileContent& content) {
  const std::int64_t modified = content.version.ModifiedSeconds();
  w.Header().set("ETag", content.version.StrongETag());
  if (modified != 0) w.Header().set("Last-Modified", time::FormatHTTPDate(modified));
  std::string_view range_header;
  if (CheckPreconditions(w, r, modified, range_header)) return;
  if (!content.content_type.empty()) w.Header().set("Content-Type", content.content_type);
  ServeBody(w, r, content.fd, content.version.size, content.content_type, range_header, &content.version,
            content.prefix);
}

}  // namespace velk::http
