// The worker protocol's parsers, both directions. The first byte chooses: even, the rest is one job message (its
// bits 1-2 the number of descriptors that came with it); odd, the rest is a run of reply messages, each after a
// two-byte length. A job that parses must encode back to the same bytes; a reply that completes must hold to its
// bounds and take nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "platform/proc/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::proc;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  if ((choice & 1) == 0) {
    const int files = (choice >> 1) & 3;
    if (auto job = ParseJob(rest, files)) {
      const std::string again = EncodeJob(job.value());
      if (again.size() != rest.size() || std::memcmp(again.data(), rest.data(), again.size()) != 0) std::abort();
      if (files != (job->carries_file ? 1 : 0) || job->arguments.size() > kMaxJobArgumentBytes) std::abort();
    }
    return 0;
  }
  constexpr std::size_t kMaxPayload = 4096;
  ReplyReader reader(7, kMaxPayload);
  bool whole = false;
  std::size_t at = 0;
  while (at + 2 <= rest.size()) {
    const std::size_t length =
        std::to_integer<std::size_t>(rest[at]) | (std::to_integer<std::size_t>(rest[at + 1]) << 8);
    at += 2;
    const std::span<const std::byte> message = rest.subspan(at, std::min(length, rest.size() - at));
    at += message.size();
    auto fed = reader.Feed(message, 0);
    if (whole && fed) std::abort();  // nothing is taken after the end
    if (!fed) break;
    if (fed.value()) {
      whole = true;
      const Reply reply = reader.Take();
      if (reply.payload.size() > kMaxPayload || reply.reason.size() > kMaxReasonBytes) std::abort();
    }
  }
  return 0;
}
