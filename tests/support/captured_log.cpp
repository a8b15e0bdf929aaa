#include "tests/support/captured_log.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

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
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string CapturedLog::Text() const {
  std::ifstream in(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velk::testing
