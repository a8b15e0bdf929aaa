/*
 * Turns an fstat(2) result into a value that can be compared, and derives both reply validators
 * from its stored fields without another system call.
 */
#include "platform/http/file_version.hpp"

#include <charconv>

namespace velk::http {
namespace {

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void AppendHex(std::string& out, std::uint64_t value) {
  char digits[16];
  // Sixteen digits hold any 64-bit value in hex, so the conversion cannot run out of room and its
  // error code is not looked at.
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out.append(digits, end);
}

}  // namespace

FileVersion FileVersion::Of(const struct stat& st) {
  FileVersion version;
  version.device = static_cast<std::uint64_t>(st.st_dev);
  version.inode = static_cast<std::uint64_t>(st.st_ino);
  version.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  version.modified_ns = Nanoseconds(st.st_mtim);
  return version;
}

std::optional<FileVersion> FileVersion::Current(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Of(st);
}

std::int64_t FileVersion::ModifiedSeconds() const {
  // Floor division: a time before 1970 still names the second it lies in.
  std::int64_t seconds = modified_ns / 1'000'000'000;
  // Division truncates toward zero: -1 ns gives 0 with remainder -1, which becomes second -1,
  // while exactly -1'000'000'000 ns has remainder 0 and stays -1.
  if (modified_ns % 1'000'000'000 < 0) --seconds;
  return seconds;
}

std::string FileVersion::StrongETag() const {
  std::string tag = "\"";
  AppendHex(tag, inode);
  tag.push_back('-');
  AppendHex(tag, size);
  tag.push_back('-');
  AppendHex(tag, static_cast<std::uint64_t>(modified_ns));
  tag.push_back('"');
  return tag;
}

}  // namespace velk::http
