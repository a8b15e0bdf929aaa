#include "module/errors/http_status_handler.hpp"

#include <string>
#include <utility>

#include "module/errors/errors.hpp"
#include "platform/error/forced_unwind.hpp"
#include "platform/error/in_flight.hpp"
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

// What a raised value that is not one of the module's errors says; call only inside a catch handler.
Caught ClassifyOther() {
  error::InFlight raised = error::ClassifyInFlight();
  if (raised.kind == error::InFlightKind::kOther) raised.text = "unknown error";
  return {kInternalServerError, std::move(raised.text), {}};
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
  } catch (const error::ForcedUnwind&) {
    throw;
  } catch (const MetaError& e) {
    caught = {e.httpStatus(), e.what(), e.where()};
  } catch (const StatusError& e) {
    caught = {e.httpStatus(), e.what(), e.where()};
  } catch (...) {
    caught = ClassifyOther();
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
