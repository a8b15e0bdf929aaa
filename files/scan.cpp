#include "files/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "files/record_input.hpp"
#include "files/records.hpp"
#include "files/storage_roots.hpp"
#include "platform/http/sniff.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::files {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walker {
 public:
  Walker(const std::string& root, const std::function<bool(std::string_view)>& known, std::size_t max_new)
      : root_(root), known_(known), max_new_(max_new) {}

  TreeWalk Run() {
    io::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      ++result_.figures.skipped;
      return std::move(result_);
    }
    visited_.emplace(st.st_dev, st.st_ino);
    Walk(std::move(fd), "");
    return std::move(result_);
  }

 private:
  // Lists a directory's visible names, sorted, so that a limited scan takes the same files each time.
  static std::vector<std::string> VisibleNames(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::dup(dir_fd);
    if (copy < 0) return names;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
      ::close(copy);
      return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  bool Stopped() const { return result_.figures.truncated; }

  void Walk(io::UniqueFd dir_fd, const std::string& prefix) {
    for (const std::string& name : VisibleNames(dir_fd.get())) {
      if (Stopped()) return;
      const std::string relative = prefix + name;
      struct stat st {};
      if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++result_.figures.skipped;
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        FollowLink(relative);
      } else if (S_ISDIR(st.st_mode)) {
        EnterDirectory(
            io::UniqueFd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
            relative);
      } else if (S_ISREG(st.st_mode)) {
        ConsiderFile(relative, [&] {
          return io::UniqueFd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        });
      } else {
        ++result_.figures.skipped;
      }
    }
  }

  // A link is followed through the path it resolves to, opened without following further links, so that what is
  // read is what was checked to be inside the root.
  void FollowLink(const std::string& relative) {
    const std::string full = root_ + relative;
    std::unique_ptr<char, decltype(&::free)> real(::realpath(full.c_str(), nullptr), &::free);
    struct stat st {};
    if (!real || ::stat(real.get(), &st) != 0) {
      ++result_.figures.skipped;
      return;
    }
    std::string target(real.get());
    if (S_ISDIR(st.st_mode) && target.back() != '/') target += '/';
    if (!IsWithin(target, root_) || (!S_ISDIR(st.st_mode) && target.size() <= root_.size())) {
      ++result_.figures.skipped;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      EnterDirectory(io::UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), relative);
    } else if (S_ISREG(st.st_mode)) {
      ConsiderFile(relative, [&] {
        return io::UniqueFd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      });
    } else {
      ++result_.figures.skipped;
    }
  }

  void EnterDirectory(io::UniqueFd fd, const std::string& relative) {
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      ++result_.figures.skipped;
      return;
    }
    // A link back up the tree would otherwise be walked without end.
    if (!visited_.emplace(st.st_dev, st.st_ino).second) return;
    Walk(std::move(fd), relative + "/");
  }

  template <typename Open>
  void ConsiderFile(const std::string& relative, Open&& open) {
    if (!RelativePathProblem(relative).empty()) {
      ++result_.figures.skipped;
      return;
    }
    if (known_(relative)) {
      ++result_.figures.existing;
      return;
    }
    if (result_.found.size() >= max_new_) {
      result_.figures.truncated = true;
      return;
    }
    io::UniqueFd fd = open();
    char head[http::kSniffLength];
    ssize_t got = fd.get() < 0 ? -1 : ::read(fd.get(), head, sizeof head);
    while (got < 0 && errno == EINTR) got = ::read(fd.get(), head, sizeof head);
    if (got < 0) {
      ++result_.figures.skipped;
      return;
    }
    result_.found.push_back(FoundFile{relative, FileTypeOf(std::string_view(head, static_cast<std::size_t>(got)))});
  }

  const std::string& root_;
  const std::function<bool(std::string_view)>& known_;
  std::size_t max_new_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  TreeWalk result_;
};

}  // namespace

std::int64_t FileTypeOf(std::string_view head) {
  const std::string_view type = http::DetectContentType(head);
  if (type.starts_with("image/")) return filetype_image;
  if (type.starts_with("video/")) return filetype_video;
  if (type.starts_with("audio/")) return filetype_audio;
  return filetype_text;
}

TreeWalk WalkStorage(const std::string& root, const std::function<bool(std::string_view)>& known, std::size_t max_new) {
  return Walker(root, known, max_new).Run();
}

}  // namespace velk::files
