#pragma once

#include <exception>
#include <source_location>
#include <string>

#include "platform/error/error.hpp"

namespace velk::errors {

/// The catalogue of error kinds; each is told apart by identity (Error::SameAs), never by its text.
extern const Error ErrUnknown;
extern const Error ErrReadingRequestBody;
extern const Error ErrDecodingJSON;
extern const Error ErrSendingResponse;
extern const Error ErrEncodingJSON;
extern const Error ErrDatabase;
extern const Error ErrRetrievingTestData;
extern const Error ErrParsingInt;
extern const Error ErrReadingFile;

/// The HTTP status of a kind; 500 for an error that is not one of the kinds.
int StatusCodeMapper(const Error& kind);

/// Where a raised error was raised: the caller of HandleError.
struct RaisedAt {
  std::string file;
  unsigned line = 0;
};

/// Raised for every failure except a record that was not found: "<kind>: <inner>".
class MetaError : public std::exception {
 public:
  MetaError(Error outerError, Error innerError, int httpStatus, RaisedAt where = {});
  const char* what() const noexcept override { return message_.c_str(); }

  const Error& outerError() const { return outer_; }
  const Error& innerError() const { return inner_; }
  int httpStatus() const { return status_; }
  const RaisedAt& where() const { return where_; }

 private:
  Error outer_;
  Error inner_;
  int status_;
  RaisedAt where_;
  std::string message_;
};

/// Raised with a status of its own choosing; its message is the inner error's message.
class StatusError : public std::exception {
 public:
  StatusError(Error error, int httpStatus, RaisedAt where = {});
  const char* what() const noexcept override { return message_.c_str(); }

  const Error& error() const { return error_; }
  int httpStatus() const { return status_; }
  const RaisedAt& where() const { return where_; }

 private:
  Error error_;
  int status_;
  RaisedAt where_;
  std::string message_;
};

/// A MetaError for the kind with its mapped status.
MetaError NewMetaError(const Error& outerError, const Error& innerError, RaisedAt where = {});

/// Returns when `innerErr` is no error; otherwise raises and never returns: a StatusError 404 for
/// ErrDatabase with the exact message "record not found", else NewMetaError(outerErr, innerErr).
/// Records the caller's file and line for the error-reporting step.
void HandleError(const Error& outerErr, const Error& innerErr,
                 std::source_location where = std::source_location::current());

/// Raises a StatusError with `httpStatus` and `message`, located at the caller (or at `where`).
[[noreturn]] void RaiseStatus(int httpStatus, std::string message,
                              std::source_location where = std::source_location::current());

}  // namespace velk::errors
