#include "files/raw_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "files/stored_path.hpp"
#include "module/errors/errors.hpp"
#include "platform/ascii/ascii.hpp"
#include "platform/fs/confined_open.hpp"
#include "platform/http/content_disposition.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/file_version.hpp"
#include "platform/http/sniff.hpp"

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

// A regular file whose size says nothing (procfs, sysfs): no length, so no ranges or validators; what it gives
// streams until its end in bounded memory. `head` holds the bytes already read.
void StreamUnsized(http::ResponseWriter& w, int fd, std::string_view head) {
  if (head.empty() || !w.Write(head)) return;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ReadRetrying(fd, chunk.data(), chunk.size());
    // A peer that went away is no failure of ours: the rest of the reply is dropped.
    if (n <= 0 || !w.Write(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return;
  }
}

// A file up to this size is read whole with the bytes that decide its type.
constexpr std::size_t kWholeFileLength = 4096;

// "?download=1": an attachment named by the path's last segment. Set only once the file is known to be readable, so
// that an error reply is not saved as the file.
void MarkDownload(http::ResponseWriter& w, std::string_view path) {
  const std::string_view name = LastSegment(path);
  w.Header().set("Content-Disposition", http::AttachmentDisposition(name.empty() ? "download" : name));
}

}  // namespace

void MarkAsStoredContent(http::ResponseWriter& w) {
  w.Header().set("Content-Security-Policy", "sandbox");
  w.Header().set("X-Content-Type-Options", "nosniff");
  // A record's path can change: a browser must ask again (cheap, the ETag is strong) instead of showing the old
  // file's bytes as fresh by heuristic.
  w.Header().set("Cache-Control", "no-cache");
}

void ServeRawFile(http::ResponseWriter& w, const http::Request& r, const fs::Confined<fs::Confinement>& where,
                  std::string_view stored_root, std::string_view relative) {
  // Built only for an error or a download name.
  const auto shown = [&] { return JoinStoragePath(stored_root, relative); };
  if (!where.ok()) {
    if (where.refusal().kind == fs::RefusalKind::kOutside)
      errors::RaiseStatus(403, "storage root is outside the storage roots: " + std::string(stored_root));
    HandleError(errors::ErrReadingFile, error::Error("open " + shown() + ": " + Reason(where.refusal().error_number)));
  }
  fs::Confined<fs::ConfinedFile> opened = fs::OpenConfined(where.value(), relative);
  if (!opened.ok()) {
    const fs::Refusal& refusal = opened.refusal();
    // Each case raises.
    switch (refusal.kind) {
      case fs::RefusalKind::kSystemError:
        HandleError(errors::ErrReadingFile, error::Error("open " + shown() + ": " + Reason(refusal.error_number)));
        break;
      case fs::RefusalKind::kDirectory:
        HandleError(errors::ErrReadingFile, error::Error("read " + shown() + ": " + Reason(EISDIR)));
        break;
      case fs::RefusalKind::kOutside:
        errors::RaiseStatus(
            403, "path leaves its storage root: " + std::string(relative) + ": a symlink leads outside the storage");
      case fs::RefusalKind::kNotRegular:
        errors::RaiseStatus(403, "not a regular file: " + std::string(relative) + ": it is " + refusal.what);
    }
  }
  const int fd = opened->fd.get();
  const struct stat& st = opened->st;

  // The first bytes decide the sniffed type; a small file is read whole, so that its bytes need no second read.
  char head[kWholeFileLength];
  const std::size_t want = st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= sizeof head
                               ? static_cast<std::size_t>(st.st_size)
                               : http::kSniffLength;
  const ssize_t got = PreadRetrying(fd, head, want);
  if (got < 0) {
    const int read_error = errno;
    HandleError(errors::ErrReadingFile, error::Error("read " + shown() + ": " + Reason(read_error)));
  }
  const std::string_view first(head, static_cast<std::size_t>(got));
  if (WantsDownload(r.raw_query)) MarkDownload(w, shown());

  if (st.st_size == 0 && !first.empty()) return StreamUnsized(w, fd, first);

  // Empty content is sent without a Content-Type, as the server's own sniffing would leave it.
  const std::string_view content_type = first.empty() ? std::string_view() : http::DetectContentType(first);
  http::ServeFileContent(w, r, http::FileContent{fd, http::FileVersion::Of(st), content_type, first});
}

}  // namespace velk::files
