// Raw bytes as a client sends them, served by the real connection over an in-memory stream: every reply must be
// well-formed with a status the error reply can name, nothing may follow a refusal, and how the bytes are split
// into reads must not change what is answered. Only which refusal ends the connection may differ: a head that is
// both malformed and over the size limit is refused for whichever fault the bytes read so far show first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/connection.hpp"
#include "platform/http/memory_stream.hpp"
#include "platform/http/server_options.hpp"
#include "platform/http/status_text.hpp"

namespace {

// Small, so that inputs of a few kilobytes reach the 431 reply and the oversized body too.
constexpr std::size_t kHeaderLimit = 1024;
constexpr std::size_t kBodyLimit = 4096;
constexpr std::size_t kSmallReads = 7;

void Expect(bool condition) {
  if (!condition) std::abort();
}

class Phases final : public velk::http::ConnectionPhases {
 public:
  void RequestBegins() override {}
  void RequestEnds(std::uint64_t) override {}
  const std::atomic<bool>* Closing() const override { return nullptr; }
  void AwaitsRequest() override {}
  bool StopsAwaiting() override { return true; }
};

// Tells the handler's replies apart by what it saw of the request; the body stays empty, so every reply is framed
// by its Content-Length, HEAD or not.
void Answer(velk::http::ResponseWriter& writer, const velk::http::Request& request) {
  Expect(!request.path.empty() && request.path.front() == '/');
  Expect(request.body.size() <= kBodyLimit);
  writer.Header().set("X-Method", request.method);
  writer.Header().set("X-Body", request.body_too_large ? "too large" : std::to_string(request.body.size()));
}

// The output without its Date values, which may differ between two runs.
std::string WithoutDates(std::string_view output) {
  std::string out;
  for (;;) {
    const auto date = output.find("\r\nDate: ");
    if (date == std::string_view::npos) break;
    const auto end = output.find("\r\n", date + 2);
    out.append(output.substr(0, date));
    output.remove_prefix(end);
  }
  out.append(output);
  return out;
}

// A reply to HEAD carries no Content-Length when the handler wrote nothing, and no body either.
std::size_t ContentLength(std::string_view head) {
  const auto at = head.find("\r\nContent-Length: ");
  if (at == std::string_view::npos) return 0;
  std::size_t value = 0;
  for (std::size_t i = at + 18; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
    value = value * 10 + static_cast<std::size_t>(head[i] - '0');
  return value;
}

// Returns where the refusal that ends the output starts, or its size when none does.
std::size_t ExpectWellFormedReplies(std::string_view output) {
  const std::size_t size = output.size();
  while (!output.empty()) {
    const std::size_t start = size - output.size();
    Expect(output.starts_with("HTTP/1.1 ") && output.size() > 12);
    const int status = std::atoi(std::string(output.substr(9, 3)).c_str());
    Expect(status == 100 || status == 200 || status == 400 || status == 414 || status == 431 || status == 501 ||
           status == 505);
    Expect(velk::http::StatusText(status) != "Unknown Status");
    const auto head_end = output.find("\r\n\r\n");
    Expect(head_end != std::string_view::npos);
    const std::string_view head = output.substr(0, head_end);
    output.remove_prefix(head_end + 4);
    if (status == 100) continue;
    const std::size_t length = ContentLength(head);
    Expect(length <= output.size());
    output.remove_prefix(length);
    if (status >= 400) {
      Expect(output.empty() && head.find("\r\nConnection: close") != std::string_view::npos);
      return start;
    }
  }
  return size;
}

// The replies before any refusal, and whether one came.
std::string Answered(const std::string& output) {
  const std::size_t refusal = ExpectWellFormedReplies(output);
  return WithoutDates(output.substr(0, refusal)) + (refusal < output.size() ? "<refused>" : "");
}

std::string Serve(const std::string& input, std::size_t chunk) {
  velk::http::ServerOptions options;
  options.max_header_bytes = kHeaderLimit;
  options.max_body_bytes = kBodyLimit;
  velk::http::MemoryStream stream(input, chunk);
  Phases phases;
  const std::string remote = "192.0.2.1:4000";
  velk::http::ServeConnection(stream, remote, velk::http::Handler(Answer), options, phases);
  return stream.Output();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Expect(Answered(Serve(input, kSmallReads)) == Answered(Serve(input, 0)));
  return 0;
}
