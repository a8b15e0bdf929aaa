#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/error/result.hpp"

namespace velk::errors {

/// The catalogue of error kinds; each is told apart by identity (Error::SameAs), never by its text.
extern const error::Error ErrUnknown;
extern const error::Error ErrReadingRequestBody;
extern const error::Error ErrDecodingJSON;
extern const error::Error ErrSendingResponse;
extern const error::Error ErrEncodingJSON;
extern const error::Error ErrDatabase;
extern const error::Error ErrRetrievingTestData;
extern const error::Error ErrParsingInt;
extern const error::Error ErrReadingFile;

/// The HTTP status of a kind; 500 for an error that is not one of the kinds.
int StatusCodeMapper(const error::Error& kind);

/// Where a raised error was raised: the caller of HandleError.
struct RaisedAt {
  std::string file;
  unsigned line = 0;
};

/// Raised for every failure except a record that was not found: "<kind>: <inner>".
class MetaError : public std::exception {
 public:
  MetaError(error::Error outerError, error::Error innerError, int httpStatus, RaisedAt where = {});
  const char* what() const noexcept override { return message_.c_str(); }

  const error::Error& outerError() const { return outer_; }
  const error::Error& innerError() const { return inner_; }
  int httpStatus() const { return status_; }
  const RaisedAt& where() const { return where_; }

 private:
  error::Error outer_;
  error::Error inner_;
  int status_;
  RaisedAt where_;
  std::string message_;
};

/// Raised with a status of its own choosing; its message is the inner error's message.
class StatusError : public std::exception {
 public:
  StatusError(error::Error error, int httpStatus, RaisedAt where = {});
  const char* what() const noexcept override { return message_.c_str(); }

  const error::Error& error() const { return error_; }
  int httpStatus() const { return status_; }
  const RaisedAt& where() const { return where_; }

 private:
  error::Error error_;
  int status_;
  RaisedAt where_;
  std::string message_;
};

/// A MetaError for the kind with its mapped status.
MetaError NewMetaError(const error::Error& outerError, const error::Error& innerError, RaisedAt where = {});

/// Returns when `innerErr` is no error; otherwise raises and never returns: a StatusError 404 for
/// ErrDatabase with the exact message "record not found", a StatusError 503 with the inner message alone for an
/// error that says a time limit ran out (error::Error::TimedOut), else NewMetaError(outerErr, innerErr).
/// Records the caller's file and line for the error-reporting step.
void HandleError(const error::Error& outerErr, const error::Error& innerErr,
                 std::source_location where = std::source_location::current());

/// The value of a database step's `result`; when it failed, raises as HandleError(ErrDatabase, its error) does,
/// located at the caller.
template <class T>
T CheckedDatabase(error::Result<T> result, std::source_location where = std::source_location::current()) {
  if (!result) HandleError(ErrDatabase, result.error(), where);
  if constexpr (!std::is_void_v<T>) return std::move(result.value());
}

/// Raises a StatusError with `httpStatus` and `message`, located at the caller (or at `where`).
[[noreturn]] void RaiseStatus(int httpStatus, std::string message,
                              std::source_location where = std::source_location::current());

}  // namespace velk::errors
