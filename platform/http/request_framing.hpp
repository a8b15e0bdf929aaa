#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velk::http {

/// Whether `ec` says the client sent a malformed message (rather than went away).
bool IsParseError(const boost::system::error_code& ec);

/// The status that a header section Beast's parser refuses gets, 0 when the client just went away.
int HeaderErrorStatus(const boost::system::error_code& ec);

/// True when `host` is a Host value: a reg-name, an IPv4 address or a bracketed IP literal, with an optional
/// numeric port.
bool IsValidHost(std::string_view host);

/// The status for a header section that frames its message in a way we refuse (a Content-Length that does not
/// fit 63 bits among them), 0 when it is fine.
int FramingErrorStatus(const boost::beast::http::request_header<>& header);

/// The percent-decoded path of an origin-form target; nullopt when its percent-encoding is bad.
std::optional<std::string> DecodedPath(std::string_view target);

}  // namespace velk::http
