#include "module/errors/http_status_handler.hpp"

#include <exception>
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

template <typename T>
Caught Integral(T value) {
  return {kInternalServerError, std::to_string(value), {}};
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
  } catch (const Error& e) {
    return {kInternalServerError, std::string(e.Message()), {}};
  } catch (const std::string& text) {
    return {kInternalServerError, text, {}};
  } catch (std::string_view text) {
    return {kInternalServerError, std::string(text), {}};
  } catch (const char* text) {
    return {kInternalServerError, text == nullptr ? std::string() : std::string(text), {}};
  } catch (int value) {
    return Integral(value);
  } catch (long value) {
    return Integral(value);
  } catch (long long value) {
    return Integral(value);
  } catch (unsigned value) {
    return Integral(value);
  } catch (unsigned long value) {
    return Integral(value);
  } catch (unsigned long long value) {
    return Integral(value);
  } catch (short value) {
    return Integral(value);
  } catch (unsigned short value) {
    return Integral(value);
  } catch (...) {
    return {kInternalServerError, "unknown error", {}};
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
