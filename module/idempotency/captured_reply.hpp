#pragma once

#include <string>
#include <string_view>

#include "platform/http/response_writer.hpp"

namespace velk::idempotency {

/// Passes a reply through to `inner` and keeps a copy of its status and body, to be stored under a key.
class CapturedReply final : public http::ResponseWriter {
 public:
  explicit CapturedReply(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool WriteLast(std::string_view bytes) override;
  int SentStatus() const override { return inner_.SentStatus(); }

  /// The status written through this writer, 200 once a body went out without one, else 0.
  int Status() const { return status_; }
  /// The body written through this writer.
  const std::string& Body() const { return body_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  std::string body_;
};

}  // namespace velk::idempotency
