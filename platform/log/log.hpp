#pragma once

#include <atomic>
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace velk::log {

class Outputs;

/// The longest the process waits at its end for log lines still queued (a reader that stopped reading must not
/// keep it from exiting).
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};

/// Writes bytes to a descriptor with as few write(2) calls as the kernel allows, never mixed with
/// another WriteWhole on the same process; retries on EINTR and short writes.
void WriteWhole(int fd, std::string_view bytes);

/// The process's log queues (bounded, one writer thread per descriptor): every Logger's lines leave through them, so
/// no caller waits for a descriptor. Never destroyed; what they hold is written at exit for up to kExitFlushLimit.
Outputs& Lines();

/// Waits up to kExitFlushLimit for the lines queued so far; for a path that ends the process with _exit.
void FlushBeforeExit();

/// A line logger: optional prefix, optional date/time/source-location header; each line is queued on Lines() and
/// leaves whole in one write.
class Logger {
 public:
  enum Flags : unsigned {
    kDate = 1,       ///< local date as 2006/01/02
    kTime = 2,       ///< local time as 15:04:05
    kShortFile = 4,  ///< base name of the source file and the line, "file.cpp:12"
  };

  Logger(int fd, std::string prefix, unsigned flags);

  /// Logs one line; a line end is added when the message has none.
  void Print(std::string_view message, std::source_location where = std::source_location::current()) const;

  /// Writes a line after the prefix only, with no header (used for pre-formatted lines).
  void Raw(std::string_view message) const;

  void SetOutput(int fd) { fd_.store(fd); }
  void SetFlags(unsigned flags) { flags_.store(flags); }
  int Output() const { return fd_.load(); }
  unsigned GetFlags() const { return flags_.load(); }

 private:
  std::atomic<int> fd_;
  std::string prefix_;
  std::atomic<unsigned> flags_;
};

/// The process-wide standard log on standard error.
Logger& Standard();

/// The front-door log on standard output: "[velk] " and the message, no time header.
Logger& FrontDoor();

/// The text of the standard log's header for a point in time and a location ("2006/01/02 15:04:05 f.cpp:1: ").
std::string Header(unsigned flags, std::source_location where);

}  // namespace velk::log
