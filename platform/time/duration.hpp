#pragma once

#include <chrono>
#include <string>

namespace velk::time {

/// A duration as "1h2m3.5s", "1.5ms", "12µs", "7ns" or "0s": the largest fitting unit below a
/// second, hours/minutes/seconds from a second on, trailing zero decimals dropped.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace velk::time
