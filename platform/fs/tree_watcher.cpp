#include "platform/fs/tree_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/io/on_demand_threads.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::fs {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW: a name that became a link, or anything but a directory, is never watched, so a
// link loop made while watching is not followed.
constexpr std::uint32_t kDirectoryMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr int kNoParent = -1;  // the root
constexpr int kDetached = -2;  // moved away; its move's other end has not been read yet

bool Hidden(std::string_view name) { return name.empty() || name[0] == '.'; }

// The deepest directory holding both (each "" or ending in "/").
std::string CommonAncestor(std::string_view a, std::string_view b) {
  std::size_t same = 0;
  std::size_t kept = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) {
    if (a[same] == '/') kept = same + 1;
    ++same;
  }
  return std::string(a.substr(0, kept));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// The watched directories as a tree of watch descriptors: each knows its parent's descriptor and its own name, so
// a path is built when an event needs it and a renamed directory moves its whole subtree by one change; a directory
// costs a map entry for its watch and one for its parent and name, no more.
class TreeWatcher::Tree {
 public:
  Tree(std::string root, TreeObserver& observer, TreeWatcherOptions options, std::atomic<std::size_t>& watches)
      : root_(std::move(root)), observer_(observer), options_(std::move(options)), watches_(watches) {
    if (root_.empty() || root_.back() != '/') root_ += '/';
    if (!options_.add_watch)
      options_.add_watch = [](int fd, const char* path, std::uint32_t mask) {
        return ::inotify_add_watch(fd, path, mask);
      };
  }

  error::Result<void> Open() {
    fd_ = io::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_.valid()) return error::Error("inotify_init1: " + std::string(std::strerror(errno)));
    root_wd_ = options_.add_watch(fd_.get(), root_.c_str(), kDirectoryMask);
    if (root_wd_ < 0) {
      if (errno != ENOSPC) return error::Error("inotify_add_watch " + root_ + ": " + std::strerror(errno));
      out_of_watches_ = true;
      return {};
    }
    nodes_.emplace(root_wd_, Node{kNoParent, ""});
    watches_.store(nodes_.size(), std::memory_order_relaxed);
    return {};
  }

  int Fd() const { return fd_.get(); }

  // Watches what lies below the root at the start.
  void WalkAll() {
    if (out_of_watches_) {
      observer_.MustRescan("", RescanReason::kNoWatches);
      return;
    }
    Walk(root_wd_);
  }

  // Reads and handles every event queued now; false once the root is gone.
  bool ReadEvents() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Repeats are dropped within one read only: what comes later may follow a sync that took the first.
      last_reported_.reset();
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof event;
        Handle(event, event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : std::string_view());
        at += sizeof event + event.len;
        if (gone_) break;
      }
      if (gone_) break;
    }
    // The two halves of a move are queued together: what is still unpaired once the queue is empty was moved out.
    int queued = 0;
    last_reported_.reset();
    if (!gone_ && ::ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0) SettleMoves();
    if (gone_) observer_.RootGone();
    return !gone_;
  }

 private:
  struct Node {
    int parent;
    std::string name;
  };
  struct ChildKey {
    int parent;
    std::string_view name;  // the node's own name: map nodes do not move
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildKeyHash {
    std::size_t operator()(const ChildKey& key) const {
      return std::hash<std::string_view>()(key.name) ^ (static_cast<std::size_t>(key.parent) * 0x9E3779B97F4A7C15ULL);
    }
  };
  // One half of a move waiting for the other: the directory it left and, for a directory, its watch.
  struct PendingMove {
    std::uint32_t cookie;
    std::string from;
    int wd;
  };

  // The relative path of the directory `wd` ("" or ending in "/"), nullopt when it is no longer in the tree.
  std::optional<std::string> Relative(int wd) const {
    std::vector<const std::string*> names;
    for (int at = wd; at != root_wd_;) {
      const auto it = nodes_.find(at);
      if (it == nodes_.end() || it->second.parent < 0 || names.size() > nodes_.size()) return std::nullopt;
      names.push_back(&it->second.name);
      at = it->second.parent;
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      path += **name;
      path += '/';
    }
    return path;
  }

  void Report(std::string_view subtree) {
    // Bursts name the same directory over and over; the observer needs it once per buffer read.
    if (last_reported_ && subtree == *last_reported_) return;
    last_reported_ = std::string(subtree);
    observer_.Changed(subtree);
  }

  // Watches `name` below `parent` (its path `parent_path`): the descriptor and whether it is new to the tree, or -1.
  // An existing descriptor is the same directory: when `moving`, it is put at its new place.
  std::pair<int, bool> AddDirectory(int parent, const std::string& parent_path, std::string_view name, bool moving) {
    if (out_of_watches_) return {-1, false};
    const std::string path = root_ + parent_path + std::string(name);
    const int wd = options_.add_watch(fd_.get(), path.c_str(), kDirectoryMask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        out_of_watches_ = true;
        observer_.MustRescan(parent_path, RescanReason::kNoWatches);
      }
      return {-1, false};  // gone already, or not a directory any more
    }
    // The root seen again below itself is a bind mount making a loop: not followed.
    if (wd == root_wd_) return {-1, false};
    if (auto it = nodes_.find(wd); it != nodes_.end()) {
      if (moving) Attach(wd, parent, name);
      return {wd, false};
    }
    auto [it, added] = nodes_.emplace(wd, Node{parent, std::string(name)});
    children_.emplace(ChildKey{parent, it->second.name}, wd);
    watches_.store(nodes_.size(), std::memory_order_relaxed);
    return {wd, true};
  }

  // Watches every directory below `top`, which was just watched: files and directories may have landed in it
  // before its watch did.
  void Walk(int top) {
    std::vector<int> stack{top};
    while (!stack.empty() && !out_of_watches_) {
      const int wd = stack.back();
      stack.pop_back();
      const std::optional<std::string> relative = Relative(wd);
      if (!relative) continue;
      const std::string path = root_ + *relative;
      std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
      if (!dir) continue;
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (Hidden(name)) continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          directory =
              ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!directory) continue;
        // What the walk sees is where the directory is now, also for one whose move was lost in an overflow.
        const auto [child, added] = AddDirectory(wd, *relative, name, true);
        if (added) stack.push_back(child);
      }
    }
  }

  // Takes the directory `name` out of `parent`'s children; its watch, or -1 when it had none.
  int Detach(int parent, std::string_view name) {
    const auto it = children_.find(ChildKey{parent, name});
    if (it == children_.end()) return -1;
    const int wd = it->second;
    children_.erase(it);
    nodes_.at(wd).parent = kDetached;
    return wd;
  }

  void Attach(int wd, int parent, std::string_view name) {
    Node& node = nodes_.at(wd);
    if (node.parent >= 0) {
      const auto it = children_.find(ChildKey{node.parent, node.name});
      if (it != children_.end() && it->second == wd) children_.erase(it);
    }
    node.parent = parent;
    node.name = std::string(name);
    children_.insert_or_assign(ChildKey{parent, node.name}, wd);
  }

  // The watch is gone (its directory was deleted): the node goes too.
  void Forget(int wd) {
    const auto it = nodes_.find(wd);
    if (it == nodes_.end()) return;
    if (it->second.parent >= 0) {
      const auto child = children_.find(ChildKey{it->second.parent, it->second.name});
      if (child != children_.end() && child->second == wd) children_.erase(child);
    }
    nodes_.erase(it);
    watches_.store(nodes_.size(), std::memory_order_relaxed);
  }

  // A directory moved out of the tree: its watch and those below it are dropped (each goes at its IN_IGNORED).
  void DropSubtree(int top) {
    std::vector<int> below{top};
    for (const auto& [wd, node] : nodes_) {
      for (int at = node.parent; at >= 0;) {
        if (at == top) {
          below.push_back(wd);
          break;
        }
        const auto up = nodes_.find(at);
        at = up == nodes_.end() ? kNoParent : up->second.parent;
      }
    }
    for (const int wd : below) ::inotify_rm_watch(fd_.get(), wd);
  }

  void SettleMoves() {
    for (const PendingMove& move : pending_) {
      Report(move.from);
      if (move.wd >= 0) DropSubtree(move.wd);
    }
    pending_.clear();
  }

  void Handle(const inotify_event& event, std::string_view name) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      observer_.MustRescan("", RescanReason::kOverflow);
      // Directories made while events were lost have no watch yet.
      Walk(root_wd_);
      return;
    }
    if (event.wd == root_wd_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
      gone_ = true;
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) return Forget(event.wd);
    // An event about a directory itself is reported by its parent, under its name.
    if (event.len == 0 || Hidden(name)) return;
    const std::optional<std::string> dir = Relative(event.wd);
    if (!dir) return;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if ((event.mask & IN_MOVED_FROM) != 0) {
      pending_.push_back(PendingMove{event.cookie, *dir, is_dir ? Detach(event.wd, name) : -1});
      return;
    }
    if ((event.mask & IN_MOVED_TO) != 0) {
      for (auto move = pending_.begin(); move != pending_.end(); ++move) {
        if (move->cookie != event.cookie) continue;
        // One subtree holds both ends, so what moved is recognised as moved rather than removed and added.
        Report(CommonAncestor(move->from, *dir));
        if (move->wd >= 0) Attach(move->wd, event.wd, name);
        pending_.erase(move);
        return;
      }
      Report(*dir);
      if (is_dir) {
        const auto [wd, added] = AddDirectory(event.wd, *dir, name, true);
        if (added) Walk(wd);
      }
      return;
    }
    if (is_dir && (event.mask & IN_CREATE) != 0) {
      const auto [wd, added] = AddDirectory(event.wd, *dir, name, false);
      if (added) Walk(wd);
    }
    if (is_dir && (event.mask & IN_DELETE) != 0) Detach(event.wd, name);
    Report(*dir);
  }

  std::string root_;
  TreeObserver& observer_;
  TreeWatcherOptions options_;
  std::atomic<std::size_t>& watches_;
  io::UniqueFd fd_;
  int root_wd_ = -1;
  bool out_of_watches_ = false;
  bool gone_ = false;
  std::unordered_map<int, Node> nodes_;
  std::unordered_map<ChildKey, int, ChildKeyHash> children_;
  std::vector<PendingMove> pending_;
  std::optional<std::string> last_reported_;
};

error::Result<std::unique_ptr<TreeWatcher>> TreeWatcher::Start(std::string root, TreeObserver& observer,
                                                               TreeWatcherOptions options) {
  std::unique_ptr<TreeWatcher> watcher(new TreeWatcher());
  watcher->tree_ = std::make_unique<Tree>(std::move(root), observer, std::move(options), watcher->watches_);
  if (const error::Result<void> opened = watcher->tree_->Open(); !opened) return opened.error();
  watcher->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher->stop_fd_ < 0) return error::Error("eventfd: " + std::string(std::strerror(errno)));
  watcher->thread_ = std::make_unique<std::thread>([w = watcher.get()] { w->Run(); });
  return watcher;
}

TreeWatcher::~TreeWatcher() {
  if (thread_) {
    const std::uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_->join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TreeWatcher::Run() {
  io::NameThisThread("tree-watch");
  tree_->WalkAll();
  settled_.store(true, std::memory_order_release);
  std::array<pollfd, 2> fds{{{tree_->Fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0 && !tree_->ReadEvents()) break;
  }
  // The root is gone: nothing more comes, but the owner decides when to stop.
  pollfd stop{stop_fd_, POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
}

bool EventsUnreliableOn(std::int64_t file_system_type) {
  // Values from <linux/magic.h> and the file systems' sources, some of which are not in that header.
  constexpr std::array<std::int64_t, 13> kRemote = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x00C36400,  // Ceph
      0x01021997,  // 9P
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x564C,      // NCP
      0x7461636F,  // OCFS2
      0x01161970,  // GFS2
  };
  for (const std::int64_t remote : kRemote)
    if (remote == file_system_type) return true;
  return false;
}

DirectoryStat StatDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  struct stat up {};
  const std::string parent = path + (path.ends_with('/') ? ".." : "/..");
  return {true, ::stat(parent.c_str(), &up) == 0 && up.st_dev != st.st_dev};
}

std::int64_t FileSystemTypeOf(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return -1;
  // f_type is signed on some ABIs: the magic numbers are 32-bit patterns.
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(st.f_type));
}

}  // namespace velk::fs
