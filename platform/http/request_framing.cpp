#include "platform/http/request_framing.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>

#include "platform/ascii/ascii.hpp"
#include "platform/url/path.hpp"

namespace velk::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// What an origin-form target may hold as it is: a path, a query, and the escapes already in them.
constexpr auto kOriginFormChars = url::kPathChars + '?' + '%';

constexpr std::uint64_t kMaxContentLength = std::numeric_limits<std::int64_t>::max();

}  // namespace

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

int HeaderErrorStatus(const boost::system::error_code& ec) {
  if (!IsParseError(ec)) return 0;
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

namespace {

// A name or IPv4 address of letters, digits, dots and hyphens with at most a five-digit port: what nearly every
// client sends, and a subset of what the full grammar accepts, so it needs no parse.
bool IsPlainHost(std::string_view host) {
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name)
    if (!ascii::IsAlnum(c) && c != '.' && c != '-') return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = host.substr(colon + 1);
  return !port.empty() && port.size() <= 5 && ascii::IsDigits(port);
}

}  // namespace

bool IsValidHost(std::string_view host) {
  if (IsPlainHost(host)) return true;
  auto authority = boost::urls::parse_authority(host);
  return authority && !authority->has_userinfo();
}

int FramingErrorStatus(const bhttp::request_header<>& header) {
  const std::string_view target = header.target();
  if (target.empty() || target.front() != '/') return 400;

  const std::size_t hosts = header.count(bhttp::field::host);
  if (hosts > 1 || (header.version() >= 11 && hosts == 0)) return 400;
  if (hosts == 1 && !IsValidHost(header[bhttp::field::host])) return 400;

  std::optional<std::string_view> length;
  for (auto [it, end] = header.equal_range(bhttp::field::content_length); it != end; ++it) {
    const std::string_view value = it->value();
    if (!ascii::IsDigits(value) || (length && *length != value)) return 400;
    // A length that does not fit a signed 64-bit offset is nothing a client can mean, and a front end may wrap it.
    std::uint64_t bytes = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (parsed.ec != std::errc() || bytes > kMaxContentLength) return 400;
    length = value;
  }
  const auto codings = header.equal_range(bhttp::field::transfer_encoding);
  if (codings.first != codings.second) {
    if (length) return 400;
    if (std::next(codings.first) != codings.second) return 501;
    if (!beast::iequals(std::string_view(codings.first->value()), "chunked")) return 501;
  }
  return 0;
}

std::optional<std::string> DecodedPath(std::string_view target) {
  // Without escapes or characters to encode a target is valid as sent and its path needs no decoding.
  if (!target.empty() && target.front() == '/' &&
      std::all_of(target.begin(), target.end(), [](char c) { return c == '?' || url::kPathChars(c); }))
    return std::string(target.substr(0, target.find('?')));
  auto parsed = boost::urls::parse_origin_form(target);
  if (parsed) return std::string(parsed->path());
  // Browsers send some characters raw that RFC 3986 wants encoded ("|", "^", "{"): encode them and
  // try again, so that only a broken "%" sequence is refused.
  const std::string encoded = url::PercentEncode(target, kOriginFormChars);
  parsed = boost::urls::parse_origin_form(encoded);
  if (!parsed) return std::nullopt;
  return std::string(parsed->path());
}

}  // namespace velk::http
