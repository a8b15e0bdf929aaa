#include "app/request_log.hpp"

#include <charconv>
#include <chrono>
#include <string>

#include "platform/log/escape.hpp"
#include "platform/time/duration.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_text.hpp"

namespace velk::app {

namespace {

void AppendInt(std::string& out, int value) {
  // The longest 32-bit value, -2147483648, takes 11 characters, so the conversion cannot run out
  // of room.
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// A share link's token is its whole right: the line keeps the route, never the token.
std::string_view LoggedPath(std::string_view path) {
  return path.substr(0, 3) == "/s/" && path.size() > 3 ? std::string_view("/s/<token>") : path;
}

}  // namespace

http::Middleware MakeRequestLog(log::Logger& log) {
  return [&log](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    const time::Time start = time::Time::Now();
    const auto started = std::chrono::steady_clock::now();
    next(w, r);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // The server answers 200 when nothing was written, so that is what the client got.
    const int status = w.SentStatus() != 0 ? w.SentStatus() : 200;
    const std::string_view host = r.Host();

    std::string line;
    line.reserve(80 + host.size() + r.method.size() + r.path.size());
    time::AppendRfc3339(line, start, time::Rfc3339Fraction::kNone);
    line += " | ";
    AppendInt(line, status);
    line += " | \t ";
    line += time::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    line += " | ";
    log::AppendEscaped(line, host);
    line += " | ";
    log::AppendEscaped(line, r.method);
    line += ' ';
    log::AppendEscaped(line, LoggedPath(r.path));
    line += " \n";
    log.Raw(line);
  };
}

}  // namespace velk::app
