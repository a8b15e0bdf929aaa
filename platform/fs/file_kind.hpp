#pragma once

#include <sys/types.h>

#include <string_view>

namespace velk::fs {

/// What a file of mode `mode` is, in words: "a regular file", "a directory", "a FIFO", "a character device",
/// "a block device", "a socket", "a symbolic link".
std::string_view FileKind(mode_t mode);

}  // namespace velk::fs
