#pragma once

#include <string>

namespace velk::http {

/// Appends the current time as an HTTP date; the text is formatted at most once a second per thread.
void AppendCurrentHTTPDate(std::string& out);

}  // namespace velk::http
