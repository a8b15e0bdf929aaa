#include "platform/http/date_clock.hpp"

#include <ctime>

#include "platform/time/time_text.hpp"

namespace velk::http {

namespace {

// One cache per thread: every reply needs the date, and a process-wide lock here serialises all connections.
struct DateCache {
  std::time_t second = -1;
  std::string text;
};

thread_local DateCache cache;

}  // namespace

void AppendCurrentHTTPDate(std::string& out) {
  const std::time_t now = std::time(nullptr);
  if (cache.second != now) {
    cache.text = time::FormatHTTPDate(static_cast<std::int64_t>(now));
    cache.second = now;
  }
  out += cache.text;
}

}  // namespace velk::http
