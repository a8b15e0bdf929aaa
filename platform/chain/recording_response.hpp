#pragma once

#include "platform/http/response_writer.hpp"

namespace velk::chain {

/// Wraps one reply writer for one pass through a chain and remembers the status written through it
/// (the latest write wins; 0 while nothing was written). A body write with status still 0 first
/// writes 200 through it.
class RecordingResponse final : public http::ResponseWriter {
 public:
  explicit RecordingResponse(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool WriteLast(std::string_view bytes) override;
  bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  int SentStatus() const override { return inner_.SentStatus(); }

  /// The status recorded by this wrapper.
  int Status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace velk::chain
