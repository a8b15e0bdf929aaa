#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/refusal.hpp"

namespace velk::fs {

/// The real path of `path` (every link, "." and ".." resolved; no trailing "/" but for "/" itself), or the system's
/// refusal (ENOENT for a dangling link, ELOOP for a loop).
Confined<std::string> RealPath(const std::string& path);

/// `path` with one trailing "/" when it lacks one.
std::string WithTrailingSlash(std::string path);

/// True when the real path `inner` (with or without a trailing "/") is the directory `outer` (real, with one trailing
/// "/") or lies below it. "/srv/media-other" is not within "/srv/media/".
bool IsWithin(std::string_view inner, std::string_view outer);

/// The path the kernel keeps for an open descriptor (through /proc/self/fd), or nullopt where it cannot tell: no
/// /proc, or the file is gone.
std::optional<std::string> DescriptorPath(int fd);

}  // namespace velk::fs
