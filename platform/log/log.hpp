#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

namespace velk::log {

/// Writes bytes to a descriptor with as few write(2) calls as the kernel allows, never mixed with
/// another WriteWhole on the same process; retries on EINTR and short writes.
void WriteWhole(int fd, std::string_view bytes);

/// A line logger: optional prefix, optional date/time/source-location header, one whole write per line.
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
