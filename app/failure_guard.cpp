#include "app/failure_guard.hpp"

// Use the linked stack-trace library instead of compiling its implementation into this file.
#define BOOST_STACKTRACE_LINK
#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace velk::app {

namespace {

constexpr std::size_t kMaxTraceBytes = 8192;

/// The text of the failure being handled; call only inside a catch handler.
std::string CurrentFailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (const char* s) {
    return s != nullptr ? s : "(null)";
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (short v) {
    return std::to_string(v);
  } catch (unsigned short v) {
    return std::to_string(v);
  } catch (...) {
    return "unknown failure (a value of a type without text)";
  }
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
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must finish unwinding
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
      } catch (...) {
        // Nothing is left to answer with; the connection thread must survive.
      }
    }
  };
}

}  // namespace velk::app
