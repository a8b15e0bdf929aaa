#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/log/outputs.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_text.hpp"

namespace velk::log {

namespace {

std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void WriteWhole(int fd, std::string_view bytes) {
  // One write(2) of at most PIPE_BUF bytes is never split by a pipe, and writes on a shared file never overlap,
  // so a short line needs no lock: one line per request must not serialise every connection on one mutex.
  if (bytes.size() <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) == bytes.size()) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A pipe splits writes above PIPE_BUF; the lock keeps long lines of concurrent threads apart.
  std::lock_guard lock(WriteMutex());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Header(unsigned flags, std::source_location where) {
  std::string out;
  if (flags & (Logger::kDate | Logger::kTime))
    time::AppendLogStamp(out, time::Time::Now().Civil(), (flags & Logger::kDate) != 0, (flags & Logger::kTime) != 0);
  if (flags & Logger::kShortFile) {
    out += BaseName(where.file_name());
    out += ':';
    out += std::to_string(where.line());
    out += ": ";
  }
  return out;
}

Logger::Logger(int fd, std::string prefix, unsigned flags) : fd_(fd), prefix_(std::move(prefix)), flags_(flags) {}

void Logger::Print(std::string_view message, std::source_location where) const {
  std::string line = prefix_;
  line += Header(flags_.load(), where);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  Lines().WriteTo(fd_.load(), std::move(line));
}

void Logger::Raw(std::string_view message) const {
  std::string line = prefix_;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  Lines().WriteTo(fd_.load(), std::move(line));
}

Outputs& Lines() {
  // Never destroyed: a thread may still log while statics are torn down at exit, and a writer thread may be stuck
  // in a write to a pipe nobody reads.
  static Outputs* const outputs = [] {
    auto* made = new Outputs();
    std::atexit(FlushBeforeExit);
    return made;
  }();
  return *outputs;
}

void FlushBeforeExit() { Lines().FlushFor(kExitFlushLimit); }

Logger& Standard() {
  static Logger logger(STDERR_FILENO, "", Logger::kDate | Logger::kTime | Logger::kShortFile);
  return logger;
}

Logger& FrontDoor() {
  static Logger logger(STDOUT_FILENO, "[velk] ", 0);
  return logger;
}

}  // namespace velk::log
