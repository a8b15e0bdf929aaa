/*
 * Keeps thumbnails as files in one directory and an index of them in memory, bounded by total
 * size. Get looks a name up through Find and, on a miss, lets one caller make the image and Store
 * it while others asking for that name wait on a shared Flight. One mutex guards the index, the
 * use order, the byte total and the flights, while opening, writing and unlinking single
 * thumbnails happen outside it. entries_ and by_use_ must change together: an entry's last_use and
 * name form its pair in the ordered set.
 */
#include "media/thumbnail_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace velk::media {

namespace {

constexpr std::size_t kHashBytes = 16;
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::int64_t kStampEvery = 60'000'000'000;

// Appends eight bytes, lowest first, whatever the machine's byte order: 258 becomes 2, 1 and six
// zeros. Changing this would change the names, and thumbnails already on disk would no longer be
// found.
void AppendNumber(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string_view ExtensionOf(ThumbnailFormat format) { return format == ThumbnailFormat::kWebp ? ".webp" : ".jpg"; }

// Accepts 32 lower-case hex digits followed by a known extension. Other files in the directory
// fail this test, so they are neither counted nor evicted.
bool IsCacheName(std::string_view name) {
  if (name.size() < 2 * kHashBytes) return false;
  for (std::size_t i = 0; i < 2 * kHashBytes; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view extension = name.substr(2 * kHashBytes);
  return extension == ".webp" || extension == ".jpg";
}

std::int64_t NanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Real time, not a monotonic clock, because the value is compared with file mtimes that outlive
// the process.
std::int64_t Now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return NanosOf(t);
}

// A write may take just part of the bytes, so the rest is offered again until none is left. An
// interrupted call is retried.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads errno, so call it before anything else that could change errno.
error::Error SystemError(std::string_view what, const std::string& path) {
  return error::Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

// Inode, size and modification time are part of the hash, so a changed file gets a new name. The
// thumbnail of its former state is no longer asked for and ages out by eviction.
std::string CacheName(const CacheKey& key) {
  // Each part has a fixed width or its length before it, so no two keys give the same input.
  std::string input;
  AppendNumber(input, key.storage_id);
  AppendNumber(input, key.relative_path.size());
  input += key.relative_path;
  AppendNumber(input, key.inode);
  AppendNumber(input, key.size);
  AppendNumber(input, static_cast<std::uint64_t>(key.modified_ns));
  AppendNumber(input, static_cast<std::uint64_t>(key.longest_edge));
  input.push_back(key.format == ThumbnailFormat::kWebp ? 'w' : 'j');
  unsigned char hash[kHashBytes];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
  char hex[2 * kHashBytes + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string(hex, 2 * kHashBytes) + std::string(ExtensionOf(key.format));
}

// Trailing slashes are dropped so that PathOf joins with a single one: "/a/b//" becomes "/a/b",
// while "/" stays.
ThumbnailCache::ThumbnailCache(std::string directory, std::uint64_t max_bytes, MediaObserver* observer)
    : directory_(std::move(directory)), max_bytes_(max_bytes), observer_(observer) {
  while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

// Call it once, before the cache is used: it adds the sizes it finds to bytes_ without taking off
// earlier ones. mkdir creates the last directory of the path alone, so its parent must exist.
error::Error ThumbnailCache::Open() {
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", directory_);
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return SystemError("open", directory_);
  std::vector<std::string> victims;
  {
    const std::lock_guard lock(mutex_);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.starts_with(kTemporaryPrefix)) {
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
        continue;
      }
      if (!IsCacheName(name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string key(name);
      // The mtime serves as both the last use and the last stamp, which restores the use order
      // from before a restart.
      const Entry e{static_cast<std::uint64_t>(st.st_size), NanosOf(st.st_mtim), NanosOf(st.st_mtim)};
      entries_[key] = e;
      by_use_.emplace(e.last_use, key);
      bytes_ += e.bytes;
    }
    EvictLocked(victims);
  }
  ::closedir(dir);
  Remove(victims);
  return {};
}

// The caller holds mutex_. Takes entries from the front of by_use_, the oldest use, until the
// total fits: with a bound of 100 and 120 held, dropping an oldest entry of 30 leaves 90. The
// names go into victims so that the unlinking can wait until the lock is released.
void ThumbnailCache::EvictLocked(std::vector<std::string>& victims) {
  while (bytes_ > max_bytes_ && !by_use_.empty()) {
    const auto oldest = by_use_.begin();
    const auto entry = entries_.find(oldest->second);
    bytes_ -= entry->second.bytes;
    victims.push_back(oldest->second);
    entries_.erase(entry);
    by_use_.erase(oldest);
  }
  if (observer_ != nullptr) observer_->CacheBytes(bytes_);
}

void ThumbnailCache::Remove(const std::vector<std::string>& victims) {
  for (const std::string& name : victims) ::unlink(PathOf(name).c_str());
}

void ThumbnailCache::Index(const std::string& name, Entry entry) {
  std::vector<std::string> victims;
  {
    const std::lock_guard lock(mutex_);
    // When a name is replaced, its old size and use pair go first. Otherwise its bytes would count
    // twice, and the stale pair would later lead eviction to an entry that is gone.
    if (const auto found = entries_.find(name); found != entries_.end()) {
      bytes_ -= found->second.bytes;
      by_use_.erase({found->second.last_use, name});
    }
    entries_[name] = entry;
    by_use_.emplace(entry.last_use, name);
    bytes_ += entry.bytes;
    // The new entry can itself be a victim, when it alone exceeds the bound.
    EvictLocked(victims);
  }
  Remove(victims);
}

// The order in memory changes on each hit of a held name, but true comes back at most once per
// kStampEvery. With the last stamp at 0 s, hits at 20 s and 59 s give false and one at 60 s gives
// true. A name evicted since the lookup gives false.
bool ThumbnailCache::Touch(const std::string& name, std::int64_t now) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(name);
  if (found == entries_.end()) return false;
  by_use_.erase({found->second.last_use, name});
  found->second.last_use = now;
  by_use_.emplace(now, name);
  if (now - found->second.stamped < kStampEvery) return false;
  found->second.stamped = now;
  return true;
}

void ThumbnailCache::Forget(const std::string& name) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(name);
  if (found == entries_.end()) return;
  bytes_ -= found->second.bytes;
  by_use_.erase({found->second.last_use, name});
  entries_.erase(found);
  if (observer_ != nullptr) observer_->CacheBytes(bytes_);
}

// The lock covers just the index lookup. An eviction between it and the open makes the open fail,
// which counts as a miss.
io::UniqueFd ThumbnailCache::Find(const std::string& name, std::uint64_t* size) {
  {
    const std::lock_guard lock(mutex_);
    if (!entries_.contains(name)) return io::UniqueFd();
  }
  const std::string path = PathOf(name);
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Removed behind the index's back: no longer held.
    Forget(name);
    return io::UniqueFd();
  }
  const std::int64_t now = Now();
  if (Touch(name, now)) {
    // UTIME_OMIT leaves the access time alone. The nanoseconds are split into seconds and
    // remainder: 1'500'000'000 becomes 1 and 500'000'000.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {now / 1'000'000'000, now % 1'000'000'000}};
    ::futimens(fd.get(), times);
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Returns the descriptor it wrote through, so its offset stands at the end of the data, unlike one
// from Find, which starts at 0.
io::UniqueFd ThumbnailCache::Store(const std::string& name, std::string_view bytes, error::Error* failure) {
  char suffix[2 * 8 + 1];
  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  sodium_bin2hex(suffix, sizeof suffix, random, sizeof random);
  // The random suffix keeps two writers of one name apart, and the prefix lets Open recognise
  // leftovers.
  const std::string temporary = PathOf(std::string(kTemporaryPrefix) + name + "-" + suffix);
  io::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  const auto fail = [&](std::string_view what) {
    // The error is built before the unlink, which could overwrite errno.
    if (failure != nullptr) *failure = SystemError(what, temporary);
    ::unlink(temporary.c_str());
    return io::UniqueFd();
  };
  if (fd.get() < 0) return fail("open");
  if (!WriteAll(fd.get(), bytes)) return fail("write");
  // The file system's own stamp is coarse (a clock tick): last use is set to the fine clock, as hits set it.
  const std::int64_t now = Now();
  const struct timespec times[2] = {{0, UTIME_OMIT}, {now / 1'000'000'000, now % 1'000'000'000}};
  ::futimens(fd.get(), times);
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // had not reached the disk.
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (::rename(temporary.c_str(), PathOf(name).c_str()) != 0) return fail("rename");
  Index(name, Entry{bytes.size(), now, now});
  return fd;
}

// O_TMPFILE makes a file without a name, which disappears when its last descriptor closes. It is
// not indexed and does not count towards the bound.
io::UniqueFd ThumbnailCache::Unnamed(std::string_view bytes, error::Error* failure) {
  io::UniqueFd fd(::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0 || !WriteAll(fd.get(), bytes)) {
    if (failure != nullptr) *failure = SystemError("write", directory_);
    return io::UniqueFd();
  }
  return fd;
}

std::uint64_t ThumbnailCache::Bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

bool ThumbnailCache::Holds(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(name);
}

// The caller that adds the Flight must finish it on both the normal and the throwing path: set
// done, erase it from the map and wake the waiters. Waiters hold their own shared_ptr, so the
// Flight outlives its erasure.
CacheAnswer ThumbnailCache::Get(const std::string& name, const std::function<MadeThumbnail()>& make) {
  CacheAnswer answer;
  for (;;) {
    answer.fd = Find(name, &answer.size);
    if (answer.fd.get() >= 0) {
      answer.hit = true;
      return answer;
    }
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      std::unique_lock lock(mutex_);
      auto [found, added] = flights_.try_emplace(name);
      if (added) found->second = std::make_shared<Flight>();
      flight = found->second;
      mine = added;
      if (!mine) {
        flight->finished.wait(lock, [&] { return flight->done; });
        // Made and stored by the other caller: served from the cache. Not stored: this caller makes its own.
        if (flight->stored) continue;
        // A failure is shared with those who waited, without another attempt.
        if (flight->status != DecodeStatus::kDone) {
          answer.status = flight->status;
          answer.reason = flight->reason;
          return answer;
        }
      }
    }
    // The other caller's image was not kept, so the loop starts over and this caller may become
    // the maker.
    if (!mine) continue;

    MadeThumbnail made;
    try {
      // Runs without the lock, so a slow decode does not hold up other names.
      made = make();
    } catch (...) {
      // Without this, waiters would sleep forever and later calls for the name would join them.
      const std::lock_guard lock(mutex_);
      flight->done = true;
      flight->status = DecodeStatus::kUnreadable;
      flight->reason = "the thumbnail could not be made";
      flights_.erase(name);
      flight->finished.notify_all();
      throw;
    }
    error::Error failure;
    if (made.outcome.status == DecodeStatus::kDone) {
      answer.size = made.outcome.image.size();
      answer.fd = made.cacheable ? Store(name, made.outcome.image, &failure) : Unnamed(made.outcome.image, &failure);
      if (answer.fd.get() < 0) {
        answer.status = DecodeStatus::kUnreadable;
        answer.reason = "thumbnail cache: " + std::string(failure.Message());
      } else if (observer_ != nullptr) {
        observer_->ThumbnailMade();
      }
    } else {
      answer.status = made.outcome.status;
      answer.reason = made.outcome.reason;
    }
    {
      const std::lock_guard lock(mutex_);
      flight->done = true;
      flight->status = answer.status;
      flight->reason = answer.reason;
      // Set after Store has indexed the file, so waiters that go round again look for it in the
      // cache first.
      flight->stored = made.cacheable && answer.fd.get() >= 0;
      flights_.erase(name);
    }
    flight->finished.notify_all();
    return answer;
  }
}

}  // namespace velk::media
