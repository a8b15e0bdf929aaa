#pragma once

#include <string>

#include "platform/http/response_writer.hpp"

namespace velk::testing {

/// An in-memory reply writer for unit tests: keeps the first status, the headers and the body.
class ResponseRecorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    ++status_writes;
    if (status == 0) status = s;
  }
  bool Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    ++body_writes;
    return true;
  }
  int SentStatus() const override { return status; }

  /// The first value of a reply header, or empty.
  std::string HeaderValue(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : std::string(it->value());
  }

  int status = 0;
  int status_writes = 0;
  int body_writes = 0;
  http::Headers headers;
  std::string body;
};

}  // namespace velk::testing
