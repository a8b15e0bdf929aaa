#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::testing {

/// A program started for a test, with its standard output and error captured in files. The
/// destructor ends it (SIGTERM, then SIGKILL) if it still runs; only this PID is ever signalled.
class ChildProcess {
 public:
  /// Starts `program` with the arguments `args` and the current environment changed by `env` (an empty value
  /// unsets).
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& args = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The exit status once it has ended within `limit`; nullopt while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  /// Waits until its standard output or error (as chosen) contains `text`, up to `limit`.
  bool WaitForOutput(const std::string& text, bool on_stderr, std::chrono::milliseconds limit);
  /// Sends SIGTERM and waits for the end.
  void Stop();

  std::string Stdout() const;
  std::string Stderr() const;
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

/// True when something accepts TCP connections on 127.0.0.1:port.
bool PortTaken(unsigned short port);

}  // namespace velk::testing
