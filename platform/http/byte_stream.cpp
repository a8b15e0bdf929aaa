/*
 * Hands a read-only view to the stream's WriteAll as a single iovec, whose base pointer cannot be
 * const.
 */
#include "platform/http/byte_stream.hpp"

namespace velk::http {

bool WriteWhole(ByteStream& stream, std::string_view bytes, std::optional<std::chrono::milliseconds> timeout) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return stream.WriteAll(std::span<iovec>(&piece, 1), timeout);
}

}  // namespace velk::http
