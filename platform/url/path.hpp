#pragma once

#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <string>
#include <string_view>

namespace velk::url {

/// The bytes a path keeps unencoded: RFC 3986 pchar and "/".
inline constexpr boost::urls::grammar::lut_chars kPathChars = boost::urls::pchars + '/';

/// `path` as an absolute path with its "." and ".." segments and repeated slashes resolved, never above "/", and
/// without a trailing slash ("/" for nothing left).
std::string CleanPath(std::string_view path);

/// Whether `path` has a "." or ".." segment (segments split at "/"; empty ones are fine).
bool HasDotSegment(std::string_view path);

/// `text` with every byte outside `kept` percent-encoded (upper-case hex). Unlike Boost.URL's encoder it lets
/// `kept` hold "%", for text whose escapes must stay as they are.
std::string PercentEncode(std::string_view text, const boost::urls::grammar::lut_chars& kept);

/// `path` percent-encoded for a Location header or a link: what kPathChars does not hold is escaped.
inline std::string EncodePath(std::string_view path) { return PercentEncode(path, kPathChars); }

}  // namespace velk::url
