#include "app/request_log.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/log/escape.hpp"
#include "platform/time/duration.hpp"
#include "platform/time/time.hpp"

namespace velk::app {

namespace {

/// Appends the time as "2006-01-02T15:04:05+01:00" ("Z" for UTC).
void AppendRfc3339Seconds(std::string& out, const Time& t) {
  const CivilTime c = t.Civil();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                        c.day, c.hour, c.minute, c.second);
  out.append(buf, static_cast<std::size_t>(n));
  const std::int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const std::int32_t minutes = std::abs(offset) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendInt(std::string& out, int value) {
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace

http::Middleware MakeRequestLog(log::Logger& log) {
  return [&log](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    const Time start = Time::Now();
    const auto started = std::chrono::steady_clock::now();
    next(w, r);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // The server answers 200 when nothing was written, so that is what the client got.
    const int status = w.SentStatus() != 0 ? w.SentStatus() : 200;
    const std::string_view host = r.Host();

    std::string line;
    line.reserve(80 + host.size() + r.method.size() + r.path.size());
    AppendRfc3339Seconds(line, start);
    line += " | ";
    AppendInt(line, status);
    line += " | \t ";
    line += FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    line += " | ";
    log::AppendEscaped(line, host);
    line += " | ";
    log::AppendEscaped(line, r.method);
    line += ' ';
    log::AppendEscaped(line, r.path);
    line += " \n";
    log.Raw(line);
  };
}

}  // namespace velk::app
