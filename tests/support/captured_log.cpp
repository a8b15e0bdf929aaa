#include "tests/support/captured_log.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/log/outputs.hpp"

namespace velk::testing {

namespace {

int MakeTempFile(std::string& path) {
  const char* dir = std::getenv("TMPDIR");
  path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velk-log-XXXXXX";
  return ::mkstemp(path.data());
}

}  // namespace

CapturedLog::CapturedLog() : own_(std::in_place, -1, "[velk] ", 0u), logger_(&*own_) {
  fd_ = MakeTempFile(path_);
  logger_->SetOutput(fd_);
}

CapturedLog::CapturedLog(log::Logger& redirected) : logger_(&redirected), previous_fd_(redirected.Output()) {
  fd_ = MakeTempFile(path_);
  logger_->SetOutput(fd_);
}

CapturedLog::~CapturedLog() {
  if (!own_) logger_->SetOutput(previous_fd_);
  // Lines still queued for the file must not go to whatever takes its descriptor number next.
  log::Lines().Flush();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string CapturedLog::Text() const {
  log::Lines().Flush();
  // Reads through the descriptor already open, so it works even when the process has no descriptor to spare.
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (ssize_t n; (n = ::pread(fd_, chunk, sizeof chunk, offset)) > 0; offset += n)
    text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

}  // namespace velk::testing
