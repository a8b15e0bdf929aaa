#include "platform/http/date_clock.hpp"

#include <ctime>
#include <mutex>

#include "platform/http/http_date.hpp"

namespace velk::http {

namespace {

struct DateCache {
  std::mutex mutex;
  std::time_t second = -1;
  std::string text;
};

DateCache& Cache() {
  static DateCache cache;
  return cache;
}

}  // namespace

void AppendCurrentHTTPDate(std::string& out) {
  const std::time_t now = std::time(nullptr);
  DateCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  if (cache.second != now) {
    cache.text = FormatHTTPDate(static_cast<std::int64_t>(now));
    cache.second = now;
  }
  out += cache.text;
}

}  // namespace velk::http
