#pragma once

#include <cstddef>
#include <string>
#include <thread>

namespace velk::testing {

/// A pipe whose reader has stopped: its buffer (one page) is full, so a write to it blocks until Resume starts
/// reading. Resume before the end of the test whatever may still be blocked on it.
class StalledPipe {
 public:
  StalledPipe();
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;
  ~StalledPipe();

  /// The write end, blocking.
  int In() const { return fds_[1]; }
  /// The reader starts reading again and collects everything until the write end closes.
  void Resume();
  /// Closes the write end and returns what was written to it after the bytes that filled it.
  std::string Finish();

 private:
  int fds_[2] = {-1, -1};
  std::size_t filler_ = 0;
  std::thread reader_;
  std::string text_;
};

}  // namespace velk::testing
