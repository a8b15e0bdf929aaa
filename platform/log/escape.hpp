#pragma once

#include <string>
#include <string_view>

namespace velk::log {

/// Appends `text` with every control byte (0x00-0x1F, 0x7F) written as an escape ("\n", "\x1b"), so that
/// text from a request or an error can neither split nor forge a log line.
void AppendEscaped(std::string& out, std::string_view text);

/// `text` with its control bytes escaped as by AppendEscaped.
std::string Escaped(std::string_view text);

}  // namespace velk::log
