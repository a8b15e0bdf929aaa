#include "files/raw_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "module/errors/errors.hpp"
#include "platform/ascii/ascii.hpp"
#include "platform/http/content_disposition.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/file_version.hpp"
#include "platform/http/sniff.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::files {

namespace {

using errors::HandleError;

// The system's reason in the lower-case wording of the error replies: "no such file or directory".
std::string Reason(int error_number) {
  std::string text = std::strerror(error_number);
  for (char& c : text) c = ascii::ToLower(c);
  return text;
}

bool WantsDownload(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == "download=1") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::string_view LastSegment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

ssize_t ReadRetrying(int fd, char* into, std::size_t size) {
  ssize_t got = ::read(fd, into, size);
  while (got < 0 && errno == EINTR) got = ::read(fd, into, size);
  return got;
}

ssize_t PreadRetrying(int fd, char* into, std::size_t size) {
  ssize_t got = ::pread(fd, into, size, 0);
  while (got < 0 && errno == EINTR) got = ::pread(fd, into, size, 0);
  return got;
}

// A device, a FIFO, or a file whose size says nothing (procfs): no length, so no ranges or validators; what it
// gives streams until its end in bounded memory. `head` holds the bytes already read.
void StreamUnsized(http::ResponseWriter& w, int fd, std::string_view head) {
  if (head.empty() || !w.Write(head)) return;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ReadRetrying(fd, chunk.data(), chunk.size());
    // A peer that went away is no failure of ours: the rest of the reply is dropped.
    if (n <= 0 || !w.Write(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return;
  }
}

// "?download=1": an attachment named by the path's last segment. Set only once the file is known to be readable, so
// that an error reply is not saved as the file.
void MarkDownload(http::ResponseWriter& w, const http::Request& r, std::string_view path) {
  if (!WantsDownload(r.raw_query)) return;
  const std::string_view name = LastSegment(path);
  w.Header().set("Content-Disposition", http::AttachmentDisposition(name.empty() ? "download" : name));
}

}  // namespace

void MarkAsStoredContent(http::ResponseWriter& w) {
  w.Header().set("Content-Security-Policy", "sandbox");
  w.Header().set("X-Content-Type-Options", "nosniff");
}

void ServeRawFile(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  // O_NONBLOCK: a FIFO in the catalogue must not hold the connection thread in open(2) or read(2).
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int open_error = errno;
    HandleError(errors::ErrReadingFile, error::Error("open " + path + ": " + Reason(open_error)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int stat_error = errno;
    HandleError(errors::ErrReadingFile, error::Error("read " + path + ": " + Reason(stat_error)));
  }
  const bool head_request = r.method == "HEAD";
  // A HEAD reads no more than a GET needs for its headers: the first bytes decide the Content-Type. A FIFO or
  // device is not read at all, since what it gives would be gone for the next reader.
  if (head_request && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return MarkDownload(w, r, path);

  // The first bytes decide the sniffed type; a directory fails here with "is a directory".
  char head[http::kSniffLength];
  const ssize_t got =
      S_ISREG(st.st_mode) ? PreadRetrying(fd.get(), head, sizeof head) : ReadRetrying(fd.get(), head, sizeof head);
  if (got < 0) {
    const int read_error = errno;
    HandleError(errors::ErrReadingFile, error::Error("read " + path + ": " + Reason(read_error)));
  }
  const std::string_view first(head, static_cast<std::size_t>(got));
  MarkDownload(w, r, path);

  if (!S_ISREG(st.st_mode) || (st.st_size == 0 && !first.empty())) return StreamUnsized(w, fd.get(), first);

  // Empty content is sent without a Content-Type, as the server's own sniffing would leave it.
  const std::string content_type = first.empty() ? std::string() : std::string(http::DetectContentType(first));
  http::ServeFileContent(w, r, http::FileContent{fd.get(), http::FileVersion::Of(st), content_type});
}

}  // namespace velk::files
