#include "files/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "files/record_input.hpp"
#include "files/records.hpp"
#include "platform/fs/confinement.hpp"
#include "platform/fs/real_path.hpp"
#include "platform/http/sniff.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::files {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

using DirectoryId = std::pair<dev_t, ino_t>;

// Directory descriptors kept open for the innermost directories of the walk; the outer ones are opened again
// when the walk comes back to them, so a tree of any depth needs no more descriptors than this.
constexpr std::size_t kOpenDirectories = 32;
// The most bytes of names joined into one relative path when a directory is opened again below its ancestor.
constexpr std::size_t kReopenPathBytes = 2048;

// One directory on the walk's stack: its visible names, sorted, and the next one to look at.
struct Frame {
  std::string name;    // its name in the directory below which it was found; empty for the root
  std::string anchor;  // the absolute path it is opened by (the root, a link's target); empty: by name
  DirectoryId id;
  std::size_t prefix_length = 0;  // the walk's prefix before this directory's part
  std::vector<std::string> names;
  std::size_t next = 0;
  io::UniqueFd fd;  // open while the directory is among the innermost ones, or since it was opened again
};

// Walks depth first with an explicit stack, in the order a recursive walk takes: each directory's names sorted, a
// subdirectory walked as soon as its name comes up.
class Walker {
 public:
  Walker(const std::string& root, std::string_view subtree,
         const std::function<FileLook(std::string_view, const FileState&)>& look, std::size_t max_new,
         const std::atomic<bool>* stop, const std::atomic<bool>* also_stop)
      : root_(root), look_(look), max_new_(max_new), stop_(stop), also_stop_(also_stop), prefix_(subtree) {}

  TreeWalk Run() {
    const std::string start = root_ + prefix_;
    io::UniqueFd start_fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!start_fd.valid()) {
      // A subtree that is not there has nothing in it; one that is there but cannot be read is not known.
      if (prefix_.empty() || (errno != ENOENT && errno != ENOTDIR)) result_.unreadable_start = true;
      return std::move(result_);
    }
    EnterDirectory(std::move(start_fd), "", start);
    if (frames_.empty()) result_.unreadable_start = true;
    while (!frames_.empty() && !Stopped()) {
      Frame& top = frames_.back();
      if (top.next == top.names.size()) {
        prefix_.resize(top.prefix_length);
        frames_.pop_back();
        continue;
      }
      const std::string name = top.names[top.next++];
      const int dir_fd = OpenFrame(frames_.size() - 1);
      if (dir_fd < 0) {
        // The directory is gone or was replaced since it was listed: what is left of it cannot be opened.
        result_.figures.skipped += top.names.size() - top.next + 1;
        result_.unlisted.push_back(prefix_);
        top.next = top.names.size();
        continue;
      }
      Visit(dir_fd, name);
    }
    return std::move(result_);
  }

 private:
  // Lists a directory's visible names, sorted, so that a limited scan takes the same files each time; nullopt when
  // the listing failed.
  static std::optional<std::vector<std::string>> VisibleNames(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::dup(dir_fd);
    if (copy < 0) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
      ::close(copy);
      return std::nullopt;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    if (errno != 0) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool Is(int fd, const DirectoryId& id) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && DirectoryId(st.st_dev, st.st_ino) == id;
  }

  bool Stopped() const {
    return result_.figures.truncated || (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) ||
           (also_stop_ != nullptr && also_stop_->load(std::memory_order_relaxed));
  }

  void Visit(int dir_fd, const std::string& name) {
    const std::string relative = prefix_ + name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++result_.figures.skipped;
    } else if (S_ISLNK(st.st_mode)) {
      FollowLink(relative, name);
    } else if (S_ISDIR(st.st_mode)) {
      EnterDirectory(io::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                     name, "");
    } else if (S_ISREG(st.st_mode)) {
      ConsiderFile(relative, st, [&] {
        return io::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      });
    } else {
      ++result_.figures.skipped;
    }
  }

  // The descriptor of the directory frames_[index], opened again when it was closed: below its nearest ancestor
  // that is open or has an anchor, with each directory checked to be the one that was listed. -1 when it cannot
  // be reached any more.
  int OpenFrame(std::size_t index) {
    if (frames_[index].fd.valid()) return frames_[index].fd.get();
    std::size_t from = index;
    while (!frames_[from].fd.valid() && frames_[from].anchor.empty()) --from;  // the root has an anchor
    Frame& base = frames_[from];
    if (!base.fd.valid()) {
      base.fd = io::UniqueFd(::open(base.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!Is(base.fd.get(), base.id)) {
        base.fd = io::UniqueFd();
        return -1;
      }
    }
    // The directories far from `index` are passed through several names at a time; the innermost ones are opened
    // one by one and kept, as the walk will come back to them next.
    const std::size_t keep_from =
        index >= kOpenDirectories ? std::max(from + 1, index + 1 - kOpenDirectories) : from + 1;
    io::UniqueFd passing;
    int at = base.fd.get();
    std::size_t i = from + 1;
    while (i < keep_from) {
      std::string path = frames_[i].name;
      std::size_t last = i;
      while (last + 1 < keep_from && path.size() + 1 + frames_[last + 1].name.size() <= kReopenPathBytes) {
        path += '/';
        path += frames_[++last].name;
      }
      // Only the last name is opened without following a link; the identity check catches one met on the way.
      passing = io::UniqueFd(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!Is(passing.get(), frames_[last].id)) return -1;
      at = passing.get();
      i = last + 1;
    }
    for (; i <= index; ++i) {
      io::UniqueFd fd(::openat(at, frames_[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!Is(fd.get(), frames_[i].id)) return -1;
      frames_[i].fd = std::move(fd);
      at = frames_[i].fd.get();
    }
    if (from + kOpenDirectories < frames_.size()) base.fd = io::UniqueFd();  // far out: not kept open
    return frames_[index].fd.get();
  }

  // A link is followed through the path it resolves to, opened without following further links, so that what is
  // read is what was checked to be inside the root.
  void FollowLink(const std::string& relative, const std::string& name) {
    std::optional<std::string> target = TargetInside(relative);
    struct stat st {};
    if (!target || ::stat(target->c_str(), &st) != 0) {
      ++result_.figures.skipped;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      EnterDirectory(io::UniqueFd(::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), name,
                     *target);
    } else if (S_ISREG(st.st_mode)) {
      ConsiderFile(relative, st, [&] {
        return io::UniqueFd(::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      });
    } else {
      ++result_.figures.skipped;
    }
  }

  // What the link at `relative` resolves to when that is inside the root (a directory with a trailing "/", never
  // the root itself for anything else); nullopt for a link that leads out or nowhere.
  std::optional<std::string> TargetInside(const std::string& relative) const {
    // The rule the raw route opens files by, here without the other storage roots: a file of another storage is
    // that storage's to catalogue.
    const fs::Confined<fs::ResolvedPath> resolved = fs::ResolveConfined(fs::Confinement{root_, {}}, relative);
    if (!resolved.ok()) return std::nullopt;
    if (S_ISDIR(resolved->st.st_mode)) return fs::WithTrailingSlash(resolved->real);
    return resolved->real;
  }

  // Pushes the directory open on `fd`, found as `name` (the root: ""), unless it was entered before.
  void EnterDirectory(io::UniqueFd fd, const std::string& name, std::string anchor) {
    const std::string relative = frames_.empty() ? prefix_ : prefix_ + name + "/";
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      ++result_.figures.skipped;
      result_.unlisted.push_back(relative);
      return;
    }
    // A link back up the tree would otherwise be walked without end.
    if (!visited_.emplace(st.st_dev, st.st_ino).second) return;
    std::optional<std::vector<std::string>> names = VisibleNames(fd.get());
    if (!names) {
      ++result_.figures.skipped;
      result_.unlisted.push_back(relative);
      return;
    }
    Frame frame;
    frame.name = name;
    frame.anchor = std::move(anchor);
    frame.id = DirectoryId(st.st_dev, st.st_ino);
    frame.prefix_length = prefix_.size();
    frame.names = std::move(*names);
    frame.fd = std::move(fd);
    if (!frames_.empty()) prefix_ += name + "/";
    frames_.push_back(std::move(frame));
    if (frames_.size() > kOpenDirectories) frames_[frames_.size() - 1 - kOpenDirectories].fd = io::UniqueFd();
  }

  template <typename Open>
  void ConsiderFile(const std::string& relative, const struct stat& st, Open&& open) {
    if (!RelativePathProblem(relative).empty()) {
      ++result_.figures.skipped;
      return;
    }
    const FileState state{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    const FileLook look = look_(relative, state);
    if (look == FileLook::kKnown) return;
    if (look == FileLook::kRestate) {
      result_.found.push_back(FoundFile{relative, -1, state});
      return;
    }
    if (look == FileLook::kNew) {
      if (new_found_ >= max_new_) {
        result_.figures.truncated = true;
        return;
      }
      ++new_found_;
    }
    io::UniqueFd fd = open();
    char head[http::kSniffLength];
    ssize_t got = fd.get() < 0 ? -1 : ::read(fd.get(), head, sizeof head);
    while (got < 0 && errno == EINTR) got = ::read(fd.get(), head, sizeof head);
    if (got < 0) {
      ++result_.figures.skipped;
      return;
    }
    result_.found.push_back(
        FoundFile{relative, FileTypeOf(std::string_view(head, static_cast<std::size_t>(got))), state});
  }

  const std::string& root_;
  const std::function<FileLook(std::string_view, const FileState&)>& look_;
  std::size_t max_new_;
  std::size_t new_found_ = 0;
  const std::atomic<bool>* stop_;
  const std::atomic<bool>* also_stop_;
  std::set<DirectoryId> visited_;
  std::vector<Frame> frames_;
  std::string prefix_;  // the relative path of the innermost directory, with a trailing "/" ("" at the root)
  TreeWalk result_;
};

// An Ogg file says only "application/ogg": what it carries is named by the start of its first packet, which
// follows the first page's header (27 bytes) and its segment table.
std::int64_t OggFileType(std::string_view head) {
  constexpr std::size_t kPageHeader = 27;
  if (head.size() <= kPageHeader) return filetype_text;
  const std::size_t packet = kPageHeader + static_cast<unsigned char>(head[kPageHeader - 1]);
  if (packet >= head.size()) return filetype_text;
  const std::string_view first = head.substr(packet);
  for (const std::string_view audio : {std::string_view("\x01vorbis"), std::string_view("OpusHead"),
                                       std::string_view("\x7f"
                                                        "FLAC"),
                                       std::string_view("Speex   ")})
    if (first.starts_with(audio)) return filetype_audio;
  for (const std::string_view video : {std::string_view("\x80theora"), std::string_view("OVP80")})
    if (first.starts_with(video)) return filetype_video;
  return filetype_text;
}

}  // namespace

std::int64_t FileTypeOf(std::string_view head) {
  const std::string_view type = http::DetectContentType(head);
  if (type.starts_with("image/")) return filetype_image;
  if (type.starts_with("video/")) return filetype_video;
  if (type.starts_with("audio/")) return filetype_audio;
  if (type == "application/ogg") return OggFileType(head);
  return filetype_text;
}

TreeWalk WalkStorage(const std::string& root, const std::function<bool(std::string_view)>& known, std::size_t max_new,
                     const std::atomic<bool>* stop) {
  std::uint64_t existing = 0;
  const std::function<FileLook(std::string_view, const FileState&)> look = [&](std::string_view path,
                                                                               const FileState&) {
    if (!known(path)) return FileLook::kNew;
    ++existing;
    return FileLook::kKnown;
  };
  TreeWalk walk = Walker(root, "", look, max_new, stop, nullptr).Run();
  walk.figures.existing = existing;
  return walk;
}

TreeWalk WalkTree(const std::string& root, std::string_view subtree,
                  const std::function<FileLook(std::string_view, const FileState&)>& look, std::size_t max_new,
                  const std::atomic<bool>* stop, const std::atomic<bool>* also_stop) {
  return Walker(root, subtree, look, max_new, stop, also_stop).Run();
}

}  // namespace velk::files
