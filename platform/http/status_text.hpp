#pragma once

#include <string_view>

namespace velk::http {

/// The reason phrase sent after a status code: "Not Found" for 404, "Unknown Status" for codes without one.
std::string_view StatusText(int status);

}  // namespace velk::http
