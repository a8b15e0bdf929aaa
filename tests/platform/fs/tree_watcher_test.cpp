/*
 * Makes real changes in a temporary directory tree and checks which subtree the inotify watcher
 * reports for each, and when it asks for a rescan or says the root is gone. A recorder turns the
 * callbacks into lines of text under a lock, and the test thread waits for the line it expects
 * instead of sleeping a fixed time. The fixture waits until the watcher has settled before a test
 * makes its change, so the change meets watches already in place. That something is not reported
 * is shown with a later marker file: once the marker's report is in, the earlier change has had
 * its turn. The last tests check how directories and file system types are classified.
 */
#include "platform/fs/tree_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a passing test waits only as long as the event takes.
constexpr auto kEventLimit = 10s;

// What a watcher reported, with a wait for the report a test expects.
class Recorder final : public TreeObserver {
 public:
  // A subtree is written with a slash at its end, and the root is the empty string. "changed "
  // with nothing after the space therefore means the whole tree.
  void Changed(std::string_view subtree) override { Note("changed " + std::string(subtree)); }
  void MustRescan(std::string_view subtree, RescanReason reason) override {
    Note(std::string(reason == RescanReason::kOverflow ? "overflow " : "no watches ") + std::string(subtree));
  }
  void RootGone() override { Note("root gone"); }

  // Waits until `line` has been reported; true when it was within the limit.
  bool WaitFor(const std::string& line) {
    // The predicate searches the lines already recorded before it waits, so a report that came
    // before this call counts too. That is why tests clear the lines before they wait for a second
    // report of the same kind.
    std::unique_lock lock(mutex_);
    return reported_.wait_for(lock, kEventLimit, [&] {
      for (const std::string& seen : lines_)
        if (seen == line) return true;
      return false;
    });
  }
  // Looks once and does not wait, so it tells something only after another report, or the settled
  // state, has shown that the watcher is far enough along.
  bool Saw(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (const std::string& seen : lines_)
      if (seen == line) return true;
    return false;
  }
  // Drops the reports of the preparation, so that a later WaitFor cannot be satisfied by an old
  // line.
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "; ";
    return all;
  }
  // Makes the next report wait until Release: the watcher stops reading meanwhile.
  void HoldNext() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    {
      // The flag changes under the lock, so the waiting Note cannot miss it between its check and
      // its sleep. The lock is given up before the notification, so that Note can take it at once.
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }
  // Waits until a report is really blocked in Note. held_ is not set back, so a recorder can tell
  // one hold, not a second.
  bool Holding() {
    std::unique_lock lock(mutex_);
    return reported_.wait_for(lock, kEventLimit, [&] { return held_; });
  }

 private:
  // Called from the watcher's callbacks. The line is stored and announced before any hold, so a
  // test can see the very report that is being held.
  void Note(std::string line) {
    std::unique_lock lock(mutex_);
    lines_.push_back(std::move(line));
    reported_.notify_all();
    if (hold_) {
      held_ = true;
      reported_.notify_all();
      // The wait gives up the mutex while it blocks, so the test thread can still read the lines
      // and call Release during the hold.
      released_.wait(lock, [&] { return !hold_; });
    }
  }

  // Guards the lines and both flags, which the test thread and the watcher's callbacks share.
  std::mutex mutex_;
  // Signals a new line and the start of a hold; WaitFor and Holding both wait on it.
  std::condition_variable reported_;
  std::condition_variable released_;
  std::vector<std::string> lines_;
  bool hold_ = false;
  bool held_ = false;
};

// The stream is a temporary, so the file is created or truncated, written and closed by the end of
// the statement. Its events are therefore already made when the call returns.
void Write(const stdfs::path& path, std::string_view bytes = "x") { std::ofstream(path, std::ios::binary) << bytes; }

// Waits until `done` holds, checking often; true when it did within the limit.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (!done()) {
    // The deadline is looked at only after the condition has failed, so a condition that holds at
    // once succeeds without any sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TreeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "velk-watch-XXXXXX").string();
    // mkdtemp fills in the name in place, hence the writable string. canonical resolves links in
    // the temporary directory's path, so the tests work with the real location.
    base_ = stdfs::canonical(::mkdtemp(pattern.data()));
    root_ = base_ / "root";
    stdfs::create_directories(root_ / "a" / "b");
    stdfs::create_directories(root_ / "c");
    // "outside" lies next to the root and not in it, so a rename between the two moves something
    // into or out of the watched tree.
    stdfs::create_directories(base_ / "outside");
  }
  void TearDown() override {
    // The watcher goes first: it reports to recorder_, and its tree is about to be removed. The
    // error code keeps remove_all from throwing when a test has already moved or deleted parts.
    watcher_.reset();
    std::error_code ignored;
    stdfs::remove_all(base_, ignored);
  }

  void StartWatching(TreeWatcherOptions options = {}) {
    auto started = TreeWatcher::Start(root_.string(), recorder_, std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    watcher_ = std::move(started.value());
    // Files written before this point belong to the starting state. Changes made sooner could fall
    // into the first walk of the tree.
    ASSERT_TRUE(Eventually([&] { return watcher_->Settled(); }));
  }

  stdfs::path base_;
  stdfs::path root_;
  Recorder recorder_;
  // Declared after recorder_, so it is destroyed before the recorder it reports to.
  std::unique_ptr<TreeWatcher> watcher_;
};

TEST_F(TreeWatcherTest, WatchesEveryDirectoryButHiddenOnes) {
  // Neither .cache nor the directory within it may be counted: a hidden directory hides what lies
  // under it, even when the names below are ordinary.
  stdfs::create_directories(root_ / ".cache" / "deep");
  StartWatching();
  EXPECT_EQ(watcher_->Watches(), 4u);  // the root, a, a/b, c
}

// One change made after the watch is set, and the report it must give.
struct ChangeCase {
  std::string name;
  std::function<void(const stdfs::path& root)> change;
  std::string expected;
};

class TreeWatcherChanges : public TreeWatcherTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(TreeWatcherChanges, ReportTheDirectoryThatHoldsTheChange) {
  // The files to be changed exist before the watch starts, so their creation is not mistaken for
  // the change under test.
  Write(root_ / "a" / "b" / "old.jpg");
  Write(root_ / "c" / "there.jpg");
  StartWatching();
  GetParam().change(root_);
  EXPECT_TRUE(recorder_.WaitFor(GetParam().expected)) << recorder_.All();
}

// The report names the directory that holds the changed entry, so removing a/b is a change in a/.
// A move is reported at the lowest directory above both ends: from a/b to a it is a/, from a/b to
// c it is the root. FileMovedIn moves the directory "outside" into c, so it stands for anything
// that comes in from beyond the tree.
INSTANTIATE_TEST_SUITE_P(
    Each, TreeWatcherChanges,
    ::testing::Values(
        ChangeCase{"FileAtTheRoot", [](const stdfs::path& r) { Write(r / "top.jpg"); }, "changed "},
        ChangeCase{"FileDeepDown", [](const stdfs::path& r) { Write(r / "a" / "b" / "new.jpg"); }, "changed a/b/"},
        ChangeCase{"FileRewritten", [](const stdfs::path& r) { Write(r / "a" / "b" / "old.jpg", "edited"); },
                   "changed a/b/"},
        ChangeCase{"FileTouched",
                   [](const stdfs::path& r) {
                     // Sets both times to 1000 seconds after the epoch. The contents are not
                     // written, so the report must come from the change of attributes alone.
                     const timespec times[2] = {{1000, 0}, {1000, 0}};
                     ASSERT_EQ(::utimensat(AT_FDCWD, (r / "c" / "there.jpg").c_str(), times, 0), 0);
                   },
                   "changed c/"},
        ChangeCase{"FileRemoved", [](const stdfs::path& r) { stdfs::remove(r / "c" / "there.jpg"); }, "changed c/"},
        ChangeCase{"FileRenamedInItsDirectory",
                   [](const stdfs::path& r) { stdfs::rename(r / "a" / "b" / "old.jpg", r / "a" / "b" / "new.jpg"); },
                   "changed a/b/"},
        // Both ends of a move lie in the subtree reported, so it reads as a move.
        ChangeCase{"FileMovedToASiblingDirectory",
                   [](const stdfs::path& r) { stdfs::rename(r / "a" / "b" / "old.jpg", r / "a" / "old.jpg"); },
                   "changed a/"},
        ChangeCase{"FileMovedAcrossTheTree",
                   [](const stdfs::path& r) { stdfs::rename(r / "a" / "b" / "old.jpg", r / "c" / "old.jpg"); },
                   "changed "},
        ChangeCase{"FileMovedIn",
                   [](const stdfs::path& r) { stdfs::rename(r.parent_path() / "outside", r / "c" / "in"); },
                   "changed c/"},
        ChangeCase{"DirectoryRemoved", [](const stdfs::path& r) { stdfs::remove_all(r / "a" / "b"); }, "changed a/"},
        ChangeCase{"HiddenFileThenVisibleOne",
                   [](const stdfs::path& r) {
                     Write(r / "c" / ".download");
                     // The rename from a hidden name to a visible one is what must be reported: a
                     // download finished this way has no write under its final name.
                     stdfs::rename(r / "c" / ".download", r / "c" / "done.jpg");
                   },
                   "changed c/"}),
    velk::testing::CaseName());

TEST_F(TreeWatcherTest, HiddenEntriesAreNotReported) {
  StartWatching();
  Write(root_ / "c" / ".swap");
  // Written after the hidden file and in another directory. When a/ is reported, the earlier event
  // in c/ has been read as well, and its absence means something.
  Write(root_ / "a" / "marker");
  ASSERT_TRUE(recorder_.WaitFor("changed a/"));
  EXPECT_FALSE(recorder_.Saw("changed c/")) << recorder_.All();
}

TEST_F(TreeWatcherTest, DirectoriesMadeQuicklyAreWatchedWithWhatLandedInThem) {
  StartWatching();
  // Made faster than the watcher can add each watch: the walk of each new directory catches the rest.
  stdfs::create_directories(root_ / "n1" / "n2" / "n3" / "n4");
  Write(root_ / "n1" / "n2" / "early.jpg");
  // The four directories of the fixture and n1 to n4 make eight watches.
  ASSERT_TRUE(Eventually([&] { return watcher_->Watches() == 8u; })) << watcher_->Watches();
  // Clears what the new directories and early.jpg brought, so the wait below is for late.jpg,
  // which only a watch on the deepest directory can see.
  recorder_.Clear();
  Write(root_ / "n1" / "n2" / "n3" / "n4" / "late.jpg");
  EXPECT_TRUE(recorder_.WaitFor("changed n1/n2/n3/n4/")) << recorder_.All();
}

TEST_F(TreeWatcherTest, RenamedDirectoryKeepsItsWatchesUnderTheNewName) {
  stdfs::create_directories(root_ / "a" / "b" / "deep");
  StartWatching();
  const std::size_t before = watcher_->Watches();
  // An inotify watch stays with the directory and not with its path, so the watcher has to change
  // the names it keeps. The count is the same before and after.
  stdfs::rename(root_ / "a", root_ / "renamed");
  ASSERT_TRUE(recorder_.WaitFor("changed "));
  EXPECT_EQ(watcher_->Watches(), before);
  recorder_.Clear();
  // The file is written two levels below the renamed directory, so the new name must have reached
  // the whole subtree and not just its top.
  Write(root_ / "renamed" / "b" / "deep" / "x.jpg");
  EXPECT_TRUE(recorder_.WaitFor("changed renamed/b/deep/")) << recorder_.All();
}

TEST_F(TreeWatcherTest, DirectoryMovedOutIsNoLongerFollowed) {
  StartWatching();
  stdfs::rename(root_ / "a", base_ / "outside" / "a");
  ASSERT_TRUE(recorder_.WaitFor("changed "));
  // Root and c are left.
  ASSERT_TRUE(Eventually([&] { return watcher_->Watches() == 2u; })) << watcher_->Watches();
  recorder_.Clear();
  // Written in the directory that was moved away: a watch left on it would still give an event,
  // under a path that is no longer in the tree. The marker in c shows when that event would have
  // been seen.
  Write(base_ / "outside" / "a" / "b" / "gone.jpg");
  Write(root_ / "c" / "marker");
  ASSERT_TRUE(recorder_.WaitFor("changed c/"));
  EXPECT_EQ(recorder_.All().find("a/"), std::string::npos) << recorder_.All();
}

TEST_F(TreeWatcherTest, LinkLoopMadeWhileWatchingIsNotFollowed) {
  StartWatching();
  const std::size_t before = watcher_->Watches();
  // This link leads back to the root, so a watcher that followed it would walk the same tree over
  // and over. The second link leads to a directory that is already watched.
  stdfs::create_directory_symlink(root_, root_ / "a" / "b" / "loop");
  stdfs::create_directory_symlink(root_ / "a", root_ / "c" / "up");
  ASSERT_TRUE(recorder_.WaitFor("changed a/b/"));
  ASSERT_TRUE(recorder_.WaitFor("changed c/"));
  recorder_.Clear();
  Write(root_ / "c" / "marker");
  ASSERT_TRUE(recorder_.WaitFor("changed c/"));
  // Counted after the marker has been reported, when both links have been dealt with. Making them
  // is reported like any change but adds no watch.
  EXPECT_EQ(watcher_->Watches(), before);
}

TEST_F(TreeWatcherTest, RootDeletedIsReported) {
  StartWatching();
  stdfs::remove_all(root_);
  EXPECT_TRUE(recorder_.WaitFor("root gone")) << recorder_.All();
}

TEST_F(TreeWatcherTest, RootMovedAwayIsReported) {
  StartWatching();
  // The directory still exists under its new name and its watch goes with it, so the watcher must
  // take the move itself as the loss of the root.
  stdfs::rename(root_, base_ / "elsewhere");
  EXPECT_TRUE(recorder_.WaitFor("root gone")) << recorder_.All();
}

TEST_F(TreeWatcherTest, RunningOutOfWatchesAsksForARescan) {
  // The system's limit, met after three directories: what a lowered fs.inotify.max_user_watches gives.
  auto added = std::make_shared<std::atomic<int>>(0);
  TreeWatcherOptions options;
  // Stands in for inotify_add_watch. The counter is held by a shared_ptr so that copies of the
  // function count together, and it is atomic so that the thread the watcher calls from does not
  // matter.
  options.add_watch = [added](int fd, const char* path, std::uint32_t mask) {
    // The first three calls get real watches and each later one fails with ENOSPC, the error the
    // kernel gives at its limit.
    if (added->fetch_add(1) >= 3) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  StartWatching(std::move(options));
  // Which directory goes without depends on the order of the walk. If it is a/b, the rescan is
  // asked for a/; if it is c, for the root. Saw is enough, as the watcher has settled by now.
  EXPECT_TRUE(recorder_.Saw("no watches a/") || recorder_.Saw("no watches ")) << recorder_.All();
  EXPECT_EQ(watcher_->Watches(), 3u);
}

TEST_F(TreeWatcherTest, NoWatchForTheRootAsksForARescanOfEverything) {
  TreeWatcherOptions options;
  options.add_watch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  // The start must succeed even with no watch at all; the watcher then settles and reports the
  // empty subtree, which is the whole tree.
  StartWatching(std::move(options));
  EXPECT_TRUE(recorder_.WaitFor("no watches ")) << recorder_.All();
}

TEST_F(TreeWatcherTest, RootThatIsNotADirectoryIsRefused) {
  Write(base_ / "file");
  // A plain file and a missing path are both refused by Start itself, with an error as the result
  // and no watcher.
  EXPECT_FALSE(TreeWatcher::Start((base_ / "file").string(), recorder_).ok());
  EXPECT_FALSE(TreeWatcher::Start((base_ / "missing").string(), recorder_).ok());
}

TEST_F(TreeWatcherTest, LostEventsAskForARescan) {
  StartWatching();
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  std::size_t queued = 0;
  ASSERT_TRUE(limit >> queued);
  // Bounds the test's work, since the number of files made below grows with the system's limit.
  ASSERT_LT(queued, 200'000u) << "a queue this long takes too many files to overflow here";
  // The watcher is held in its first report, so the kernel's queue fills: a create and a close per file.
  recorder_.HoldNext();
  Write(root_ / "c" / "first");
  // The flood must not start until the watcher is blocked, or it would empty the queue while the
  // files are being made.
  ASSERT_TRUE(recorder_.Holding());
  // At two events a file this is the whole queue and 32 events more. With a limit of 16384 it is
  // 8208 files and 16416 events.
  for (std::size_t i = 0; i < queued / 2 + 16; ++i) Write(root_ / "c" / ("f" + std::to_string(i)));
  // Lost with the rest: the directory is found under its new name by the walk after the overflow.
  stdfs::rename(root_ / "a", root_ / "a2");
  recorder_.Release();
  EXPECT_TRUE(recorder_.WaitFor("overflow ")) << "no overflow reported";
  // It goes on watching.
  recorder_.Clear();
  // a2 got its name while events were being lost, so a report under that name shows that the walk
  // put the names right.
  Write(root_ / "a2" / "b" / "after");
  EXPECT_TRUE(recorder_.WaitFor("changed a2/b/")) << recorder_.All();
}

// Mounts a file system at a directory of a mount namespace of its own, in a child process (so that nothing outside
// sees the mount), watches it and unmounts it: the child's exit status tells what the watcher reported.
TEST(TreeWatcherMounts, RootUnmountedIsReported) {
  std::string pattern = (stdfs::temp_directory_path() / "velk-mount-XXXXXX").string();
  const stdfs::path dir = ::mkdtemp(pattern.data());
  stdfs::permissions(dir, stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  // An exit status of its own for "mounting is not allowed here", which the parent turns into a
  // skipped test instead of a failure.
  constexpr int kCannotMount = 77;
  const pid_t child = ::fork();
  // The child reports through its exit status alone and leaves with _exit, so it does not run the
  // parent's exit handlers or go on with the other tests.
  if (child == 0) {
    // Read before unshare: in the new user namespace the ids have no mapping yet and would read as
    // the overflow id. The maps below need the real ones.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kCannotMount);
    std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1\n";
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied,
    // so this line must stay ahead of the next stream.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1\n";
    // Makes the mounts private first, so that the tmpfs mounted next does not spread to other
    // namespaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(kCannotMount);
    std::error_code failed;
    if (!stdfs::create_directories(dir / "sub", failed)) ::_exit(5);
    Recorder recorder;
    auto started = TreeWatcher::Start(dir.string(), recorder);
    if (!started.ok()) ::_exit(2);
    if (!Eventually([&] { return started.value()->Settled(); })) ::_exit(3);
    const DirectoryStat mounted = StatDirectory(dir.string());
    if (!mounted.present || !mounted.mount_point) ::_exit(6);
    // MNT_DETACH takes the mount out of the tree even when something still uses it, where a plain
    // unmount would fail as busy.
    if (::umount2(dir.c_str(), MNT_DETACH) != 0) ::_exit(4);
    if (!recorder.WaitFor("root gone")) ::_exit(1);
    // The empty mount point is left: a directory, but not the file system that was there.
    const DirectoryStat left = StatDirectory(dir.string());
    ::_exit(left.present && !left.mount_point ? 0 : 7);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // Polls with WNOHANG so that a stuck child cannot block the test for ever. After the limit it is
  // killed and then reaped, which leaves no zombie behind.
  const bool ended = Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // Done before the assertions, so the directory goes whatever they find. It is empty on this
  // side, as the mount existed in the child's namespace only.
  stdfs::remove(dir);
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no report, 2-5: set-up failed, 6-7: the mount point misread";
}

// The type -1 in the last case is also what FileSystemTypeOf gives for a path it cannot examine;
// such a type is not counted as unreliable.
struct FileSystemCase {
  std::string name;
  std::int64_t type;
  bool unreliable;
};

class FileSystemTypes : public ::testing::TestWithParam<FileSystemCase> {};

TEST_P(FileSystemTypes, RemoteAndUserSpaceOnesAreNotTrustedForEvents) {
  EXPECT_EQ(EventsUnreliableOn(GetParam().type), GetParam().unreliable);
}

INSTANTIATE_TEST_SUITE_P(
    Each, FileSystemTypes,
    ::testing::Values(FileSystemCase{"Nfs", 0x6969, true}, FileSystemCase{"Cifs", 0xFF534D42, true},
                      FileSystemCase{"Smb2", 0xFE534D42, true}, FileSystemCase{"Fuse", 0x65735546, true},
                      FileSystemCase{"NineP", 0x01021997, true}, FileSystemCase{"Ext4", 0xEF53, false},
                      FileSystemCase{"Xfs", 0x58465342, false}, FileSystemCase{"Btrfs", 0x9123683E, false},
                      FileSystemCase{"Tmpfs", 0x01021994, false}, FileSystemCase{"Unknown", -1, false}),
    velk::testing::CaseName());

TEST(StatDirectory, TellsDirectoriesAndTopsOfFileSystems) {
  EXPECT_TRUE(StatDirectory("/").present);
  // A mount point is told by a directory and its parent being on different devices. The parent of
  // "/" is "/" itself, so it does not count as one.
  EXPECT_FALSE(StatDirectory("/").mount_point) << "the root has no parent on another device";
  EXPECT_TRUE(StatDirectory(stdfs::temp_directory_path().string()).present);
  EXPECT_FALSE(StatDirectory("/nonexistent-velk-path").present);
  EXPECT_FALSE(StatDirectory("/proc/self/status").present) << "a file is not a directory";
  // /proc may not be mounted, in a bare container for example, so the check is made only when it
  // is there.
  if (::access("/proc/self", F_OK) == 0) {
    EXPECT_TRUE(StatDirectory("/proc").mount_point) << "proc is mounted at /proc";
  }
}

TEST(FileSystemTypeOf, TellsTheTypeOfALocalDirectory) {
  EXPECT_NE(FileSystemTypeOf(stdfs::temp_directory_path().string()), -1);
  EXPECT_EQ(FileSystemTypeOf("/nonexistent-velk-path"), -1);
}

}  // namespace
}  // namespace velk::fs
