#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "platform/http/byte_stream.hpp"

namespace velk::http {

/// A ByteStream over bytes in memory, for driving a connection in tests and fuzzing: the client's bytes are given
/// up front, what the connection writes is kept. It never waits.
class MemoryStream final : public ByteStream {
 public:
  /// What the client sends: `input`, at most `chunk` bytes per read (0: all that is left).
  explicit MemoryStream(std::string input, std::size_t chunk = 0) : input_(std::move(input)), chunk_(chunk) {}

  /// Makes the connection break at the read or write call numbered `step` (from 0): it and every call after it fail.
  void BreakAtStep(std::size_t step) { break_at_ = step; }
  /// When the input is used up, reads time out instead of seeing the client's end of input.
  void TimeOutAtEnd() { time_out_at_end_ = true; }

  std::size_t ReadSome(std::span<const iovec> pieces, boost::system::error_code& ec,
                       std::optional<std::chrono::steady_clock::time_point> deadline) override;
  bool WriteAll(std::span<iovec> pieces, std::optional<std::chrono::milliseconds> timeout, bool more) override;
  void CloseLingering() override { closed_lingering_ = true; }

  /// Everything written so far.
  const std::string& Output() const { return output_; }
  /// Read and write calls so far.
  std::size_t Steps() const { return steps_; }
  /// Writes tried after one had failed.
  std::size_t WritesAfterFailure() const { return writes_after_failure_; }
  /// True once the connection ended with a lingering close.
  bool ClosedLingering() const { return closed_lingering_; }

 private:
  bool Broken() { return steps_++ >= break_at_; }

  std::string input_;
  std::size_t chunk_;
  std::size_t read_ = 0;
  std::size_t steps_ = 0;
  std::size_t break_at_ = std::numeric_limits<std::size_t>::max();
  bool time_out_at_end_ = false;
  bool write_failed_ = false;
  std::size_t writes_after_failure_ = 0;
  bool closed_lingering_ = false;
  std::string output_;
};

}  // namespace velk::http
