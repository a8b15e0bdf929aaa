// Raw bytes as they arrive on a connection: the header section is parsed the way a connection parses it, then
// judged, and the status chosen must be one the error reply can name.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/request_framing.hpp"
#include "platform/http/request_head.hpp"
#include "platform/http/status_text.hpp"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Small, so that inputs of a few kilobytes reach the 431 reply too.
constexpr std::uint32_t kHeaderLimit = 1024;

void Expect(bool condition) {
  if (!condition) std::abort();
}

void ExpectNamedStatus(int status) {
  Expect(status == 0 || status == 400 || status == 414 || status == 431 || status == 501 || status == 505);
  if (status != 0) Expect(velk::http::StatusText(status) != "Unknown Status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The head is checked before Beast sees it, as a connection does; all bytes are here at once, as if the client
  // sent them in one packet and then closed.
  velk::http::HeadScan scan;
  velk::http::ScanRequestHead(bytes, kHeaderLimit, scan);
  ExpectNamedStatus(scan.status);
  if (scan.status != 0 || scan.end == 0) return 0;
  Expect(scan.begin < scan.end && scan.end <= size);
  if (scan.minor_version != 0) {
    Expect(scan.minor_version < scan.end);
    bytes[scan.minor_version] = '1';
  }

  beast::flat_buffer buffer;
  const std::string_view head = std::string_view(bytes).substr(scan.begin);
  auto room = buffer.prepare(head.size());
  if (!head.empty()) std::memcpy(room.data(), head.data(), head.size());
  buffer.commit(head.size());

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = parser.put(buffer.data(), ec);
  if (ec == bhttp::error::need_more) parser.put_eof(ec);
  if (ec) {
    const int status = velk::http::HeaderErrorStatus(ec);
    ExpectNamedStatus(status);
    Expect(status != 0 || !velk::http::IsParseError(ec));
    return 0;
  }
  Expect(used <= head.size());
  if (!parser.is_header_done()) return 0;

  const auto& header = parser.get();
  int status = velk::http::FramingErrorStatus(header);
  ExpectNamedStatus(status);
  if (status != 0) return 0;
  const auto path = velk::http::DecodedPath(header.target());
  if (path) Expect(!path->empty() && path->front() == '/');
  return 0;
}
