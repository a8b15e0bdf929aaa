#include "app/failure_guard.hpp"

// Use the linked stack-trace library instead of compiling its implementation into this file.
#define BOOST_STACKTRACE_LINK
#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/error/forced_unwind.hpp"
#include "platform/error/in_flight.hpp"

namespace velk::app {

namespace {

constexpr std::size_t kMaxTraceBytes = 8192;

/// The text of the failure being handled; call only inside a catch handler.
std::string CurrentFailureText() {
  error::InFlight failure = error::ClassifyInFlight();
  switch (failure.kind) {
    case error::InFlightKind::kNullText:
      return "(null)";
    case error::InFlightKind::kOther:
      return "unknown failure (a value of a type without text)";
    case error::InFlightKind::kText:
    case error::InFlightKind::kNumber:
      break;
  }
  return std::move(failure.text);
}

std::string CurrentTrace() {
  std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (trace.size() > kMaxTraceBytes) {
    // Keep whole frames where one fits, so the cut does not leave half a line.
    std::size_t end = trace.rfind('\n', kMaxTraceBytes - 1);
    trace.resize(end == std::string::npos ? kMaxTraceBytes : end + 1);
  }
  return trace;
}

}  // namespace

http::Middleware MakeFailureGuard(log::Logger& log) {
  return [&log](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    try {
      next(w, r);
    } catch (const error::ForcedUnwind&) {
      throw;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must finish unwinding too
    } catch (...) {
      try {
        w.WriteHeader(500);
        std::string text = "PANIC: ";
        text += CurrentFailureText();
        text += '\n';
        text += CurrentTrace();
        log.Raw(text);
        auto& headers = w.Header();
        if (headers.find(boost::beast::http::field::content_type) == headers.end())
          headers.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
        w.Write(text);
      } catch (const error::ForcedUnwind&) {
        throw;
      } catch (...) {
        // Nothing is left to answer with; the connection thread must survive.
      }
    }
  };
}

}  // namespace velk::app
