#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace velk::orm {

/// The text of the error a one-record read gives when no row came back.
inline constexpr std::string_view kRecordNotFound = "record not found";
/// The error of a write whose commit may or may not have been done.
inline constexpr std::string_view kOutcomeUnknown = "outcome unknown: retry with the same Idempotency-Key";

/// The one not-found error object; callers may compare by identity or by text.
const error::Error& ErrRecordNotFound();

/// True when `error` is the not-found error (by text, so copies made elsewhere count too).
bool IsRecordNotFound(const error::Error& error);

/// The errors one mapper operation met, in order. Each error added (not the not-found one) also goes to
/// the mapper error log. Once anything is recorded the operation is failed and sends no further statements
/// of its own.
class OperationErrors {
 public:
  /// Adds `error` unless it is empty or this very object is already in the list; logs it when added.
  void Add(const error::Error& error);
  /// Marks the operation as having found no record: reported alone, never logged.
  void SetNotFound() { not_found_ = true; }
  /// True once an error or the not-found mark is recorded.
  bool Failed() const { return not_found_ || !errors_.empty(); }
  /// The operation's error: none, the not-found error, the one error met, or a new error whose text joins
  /// the texts of all of them with "; ".
  error::Error Result() const;

 private:
  std::vector<error::Error> errors_;
  bool not_found_ = false;
};

/// The text of one mapper error log entry for `message`, stamped with the current local time.
std::string ErrorLogEntry(std::string_view message);

/// Queues one entry for the mapper error log's writer thread, which writes each entry with one write.
void LogError(std::string_view message);

/// Sets the descriptor the mapper error log writes to (standard output by default); entries already
/// queued keep the descriptor they were queued for.
void SetErrorLogOutput(int fd);

/// Blocks until every entry queued so far has been written. Call before the process exits so that a
/// last entry (a failed migration at start-up) is not lost.
void FlushErrorLog();

}  // namespace velk::orm
