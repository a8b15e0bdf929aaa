#include "platform/orm/errors.hpp"

#include <unistd.h>

#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outputs.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_text.hpp"

namespace velk::orm {

namespace {

// Its entries leave through the process's log queue like every other line: the caller never waits, they come out
// in the order queued, and FlushErrorLog can wait for them.
log::Logger& ErrorLog() {
  // Never destroyed: a thread may still log while statics are torn down at exit.
  static log::Logger* const logger = new log::Logger(STDOUT_FILENO, "", 0);
  return *logger;
}

}  // namespace

const error::Error& ErrRecordNotFound() {
  static const error::Error error{std::string(kRecordNotFound)};
  return error;
}

bool IsRecordNotFound(const error::Error& error) { return error && error.Message() == kRecordNotFound; }

void OperationErrors::Add(const error::Error& error) {
  if (!error) return;
  for (const error::Error& known : errors_)
    if (known.SameAs(error)) return;
  errors_.push_back(error);
  LogError(error.Message());
}

error::Error OperationErrors::Result() const {
  if (not_found_) return ErrRecordNotFound();
  if (errors_.empty()) return error::Error();
  if (errors_.size() == 1) return errors_.front();
  std::string text;
  for (const error::Error& e : errors_) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return error::Error(std::move(text));
}

std::string ErrorLogEntry(std::string_view message) {
  std::string entry = "\r\n\x1b[35m(";
  log::AppendEscaped(entry, message);
  entry += ")\x1b[0m \n\x1b[33m[";
  time::AppendSqlDateTime(entry, time::Time::Now().Civil(), time::SqlFraction::kNone);
  entry += "]\x1b[0m \x1b[31;1m \x1b[0m\n";
  return entry;
}

void LogError(std::string_view message) { ErrorLog().Raw(ErrorLogEntry(message)); }

void SetErrorLogOutput(int fd) { ErrorLog().SetOutput(fd); }

void FlushErrorLog() { log::Lines().Flush(); }

}  // namespace velk::orm
