#include "platform/http/request_framing.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <iterator>

#include "platform/ascii/ascii.hpp"
#include "platform/url/path.hpp"

namespace velk::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Beast refuses any version but 1.0 and 1.1 with the same error as a malformed one; a well-formed
// "HTTP/d.d" of another version deserves 505 rather than 400.
bool HasOtherWellFormedVersion(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  data = data.substr(0, data.find('\n'));
  if (!data.empty() && data.back() == '\r') data.remove_suffix(1);
  auto space = data.rfind(' ');
  if (space == std::string_view::npos || data.find(' ') == space) return false;
  std::string_view version = data.substr(space + 1);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && ascii::IsDigit(version[5]) && version[6] == '.' &&
         ascii::IsDigit(version[7]);
}

bool IsPlainDigits(std::string_view text) {
  return ascii::IsDigits(text);
}

// What an origin-form target may hold as it is: a path, a query, and the escapes already in them.
constexpr auto kOriginFormChars = url::kPathChars + '?' + '%';

}  // namespace

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

int HeaderErrorStatus(const boost::system::error_code& ec, const beast::flat_buffer& buffer) {
  if (!IsParseError(ec)) return 0;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version && HasOtherWellFormedVersion(buffer)) return 505;
  return 400;
}

int FramingErrorStatus(const bhttp::request_header<>& header) {
  const std::string_view target = header.target();
  if (target.empty() || target.front() != '/') return 400;

  const std::size_t hosts = header.count(bhttp::field::host);
  if (hosts > 1 || (header.version() >= 11 && hosts == 0)) return 400;

  std::optional<std::string_view> length;
  for (auto [it, end] = header.equal_range(bhttp::field::content_length); it != end; ++it) {
    const std::string_view value = it->value();
    if (!IsPlainDigits(value) || (length && *length != value)) return 400;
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
