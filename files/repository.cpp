#include "files/repository.hpp"

#include "module/errors/errors.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/orm/db.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::files {

namespace {

using errors::HandleError;

// The system's reason in the lower-case wording of the error replies: "no such file or directory".
std::string Reason(int error_number) {
  std::string text = std::strerror(error_number);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// An open file descriptor, closed when it leaves scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void Repository::filesIndex(http::ResponseWriter& w, http::Request& r) const {
  if (r.method == "GET") getFiles(w, r);
}

void Repository::filesSingle(http::ResponseWriter&, http::Request&) const {}

void Repository::getFiles(http::ResponseWriter& w, http::Request&) const {
  std::vector<File> files;
  HandleError(errors::ErrDatabase, db_.Find(files));
  HandleError(errors::ErrDatabase, db_.Preload(files, "Storage"));
  repository::JSONResp(w, files);
}

void Repository::filesRaw(http::ResponseWriter& w, http::Request& r) const {
  File file;
  HandleError(errors::ErrDatabase, db_.First(file, orm::Condition{"id = ?", {sql::Value(std::string(r.Var("fileID")))}}));
  if (file.StorageID != 0) HandleError(errors::ErrDatabase, db_.Preload(file, "Storage"));

  // Root and relative path are joined as stored: nothing is added or normalised.
  const std::string path = file.Storage.AbsolutePath + file.RelativePath;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) HandleError(errors::ErrReadingFile, Error("open " + path + ": " + Reason(errno)));

  // The first bytes decide the sniffed type; the rest streams without being held in memory.
  char head[512];
  ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  while (got < 0 && errno == EINTR) got = ::pread(fd.get(), head, sizeof head, 0);
  if (got < 0) HandleError(errors::ErrReadingFile, Error("read " + path + ": " + Reason(errno)));
  if (got == 0) return;

  struct stat st{};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const auto first = static_cast<std::uint64_t>(got);
  if (regular && static_cast<std::uint64_t>(st.st_size) >= first)
    w.Header().set("Content-Length", std::to_string(st.st_size));
  // A peer that went away is no failure of ours: the rest of the reply is dropped.
  if (!w.Write(std::string_view(head, first))) return;
  if (regular) {
    if (static_cast<std::uint64_t>(st.st_size) > first)
      w.WriteFile(fd.get(), first, static_cast<std::uint64_t>(st.st_size) - first);
    return;
  }
  char chunk[65536];
  for (std::uint64_t offset = first;;) {
    ssize_t n = ::pread(fd.get(), chunk, sizeof chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !w.Write(std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace velk::files
