#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::media::decode {

/// Up to `max_bytes` from the start of `fd` (pread: the descriptor's offset is left alone); fewer at the end of the
/// file or on a read error.
std::string ReadPrefix(int fd, std::size_t max_bytes);

/// The file's size in bytes from fstat, or -1.
std::int64_t FileLength(int fd);

}  // namespace velk::media::decode
