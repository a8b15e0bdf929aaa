#pragma once

#include <optional>
#include <string>

#include "platform/log/log.hpp"

namespace velk::testing {

/// Collects log lines in a temporary file for the life of a test: either those of a logger of its
/// own (front-door style, "[velk] " prefix, no header), or, for the duration, those of an existing
/// logger such as log::Standard().
class CapturedLog {
 public:
  CapturedLog();
  explicit CapturedLog(log::Logger& redirected);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  /// The logger whose lines are collected.
  log::Logger& Logger() { return *logger_; }
  /// Everything logged so far (waits for the lines still queued).
  std::string Text() const;

 private:
  std::optional<log::Logger> own_;
  log::Logger* logger_;
  int previous_fd_ = -1;
  int fd_ = -1;
  std::string path_;
};

}  // namespace velk::testing
