#pragma once

#include <string>
#include <string_view>

namespace velk::accounts {

/// The front end's page as served at "/s/<token>": its relative `href` and `src` URLs made absolute ("app.css" reads
/// "/app.css"), since the page's CSP forbids a <base> and the link's path would otherwise be their base.
std::string PageForShare(std::string_view page);

}  // namespace velk::accounts
