#include "module/errors/http_status_handler.hpp"

#include <exception>
#include <optional>
#include <string>

#include "module/errors/errors.hpp"
#include "platform/error/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"

namespace velk::errors {

namespace {

constexpr int kInternalServerError = 500;

struct Caught {
  int status = kInternalServerError;
  std::string message;
  RaisedAt where;
};

// The text of an integer in flight, when it is one of `Integers`; one rethrow per type tried, which only a
// handler that throws a bare number pays.
template <typename... Integers>
std::optional<std::string> IntegerText(const std::exception_ptr& current) {
  std::optional<std::string> text;
  const auto try_one = [&]<typename T>() {
    try {
      std::rethrow_exception(current);
    } catch (T value) {
      text = std::to_string(value);
    } catch (...) {
    }
    return text.has_value();
  };
  (try_one.template operator()<Integers>() || ...);
  return text;
}

// Must be called inside a catch handler: classifies the value in flight.
Caught ClassifyCurrent() {
  try {
    throw;
  } catch (const MetaError& e) {
    return {e.httpStatus(), e.what(), e.where()};
  } catch (const StatusError& e) {
    return {e.httpStatus(), e.what(), e.where()};
  } catch (const std::exception& e) {
    return {kInternalServerError, e.what(), {}};
  } catch (const error::Error& e) {
    return {kInternalServerError, std::string(e.Message()), {}};
  } catch (const std::string& text) {
    return {kInternalServerError, text, {}};
  } catch (std::string_view text) {
    return {kInternalServerError, std::string(text), {}};
  } catch (const char* text) {
    return {kInternalServerError, text == nullptr ? std::string() : std::string(text), {}};
  } catch (...) {
    const auto number =
        IntegerText<int, long, long long, unsigned, unsigned long, unsigned long long, short, unsigned short>(
            std::current_exception());
    return {kInternalServerError, number ? *number : std::string("unknown error"), {}};
  }
}

}  // namespace

void WriteErrorReply(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 16);
  body += "{\"status\":";
  json::AppendQuoted(body, message);
  body += "}\n";
  w.Write(body);
}

void HTTPStatusHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) const {
  Caught caught;
  try {
    next(w, r);
    return;
  } catch (...) {
    caught = ClassifyCurrent();
  }
  // The reply is written outside the handler so that a failure while writing it is not caught here again.
  const std::string file = caught.where.file.empty() ? std::string(kUnknownFile) : caught.where.file;
  log::Standard().Print(file + ":" + std::to_string(caught.where.line) + ": " + log::Escaped(caught.message));
  WriteErrorReply(w, caught.status, caught.message);
}

http::Middleware HTTPStatusHandler::AsMiddleware() const {
  return [handler = *this](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    handler.ServeHTTP(w, r, next);
  };
}

HTTPStatusHandler NewHTTPStatusHandler() { return HTTPStatusHandler{}; }

}  // namespace velk::errors
