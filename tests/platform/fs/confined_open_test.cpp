/*
 * Checks that OpenConfined opens only files that resolve inside the allowed directories, and that
 * ResolveConfined agrees with it. Tree builds a temporary directory with files, links and a FIFO,
 * and its Confine() names the allowed parts. Each row of kCases goes through Check twice: once
 * with openat2, and once on a thread where a seccomp filter makes that call fail, so both ways
 * must give the same answers. Separate tests cover directories on request, a FIFO that must keep
 * its data, and a root replaced by a link.
 */
#include "platform/fs/confined_open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/confinement.hpp"
#include "platform/fs/open_beneath.hpp"
#include "tests/support/case_name.hpp"

namespace velk::fs {
namespace {

namespace stdfs = std::filesystem;

// The tree every case opens from: `root` is the confinement's root, `allowed` another allowed directory, `outside`
// a directory nothing may reach.
class Tree {
 public:
  Tree() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string pattern = (stdfs::temp_directory_path() / "velk-fs-XXXXXX").string();
    // Links in the temporary path itself are resolved first, so paths built from base_ can be
    // compared with resolved ones.
    base_ = stdfs::canonical(::mkdtemp(pattern.data()));
    const stdfs::path root = base_ / "root";
    Write(root / "a.txt", "inside");
    Write(root / "sub" / "b.txt", "below");
    Write(base_ / "allowed" / "other.txt", "allowed");
    Write(base_ / "outside" / "secret.txt", "secret");
    stdfs::create_directories(root / "dir");
    ::mkfifo((root / "pipe").c_str(), 0600);
    // A relative target is read from the directory that holds the link: sub/b.txt means
    // root/sub/b.txt, and ../allowed/other.txt means base_/allowed/other.txt.
    stdfs::create_symlink("sub/b.txt", root / "link-inside");
    stdfs::create_symlink(root / "a.txt", root / "link-inside-absolute");
    stdfs::create_symlink("../root/a.txt", root / "link-out-and-back");
    stdfs::create_symlink("../allowed/other.txt", root / "link-allowed");
    stdfs::create_symlink("/proc/self/environ", root / "link-environ");
    stdfs::create_symlink("/dev/zero", root / "link-zero");
    stdfs::create_symlink("../outside/secret.txt", root / "link-outside");
    stdfs::create_directory_symlink(base_ / "outside", root / "dir-outside");
    stdfs::create_directory_symlink("sub", root / "dir-inside");
    stdfs::create_symlink("nothing", root / "dangling");
    // Points to itself, so following it ends in ELOOP.
    stdfs::create_symlink("loop", root / "loop");
    stdfs::create_symlink(root / "pipe", root / "link-pipe");
  }
  ~Tree() {
    // The overload that takes an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    stdfs::remove_all(base_, ignored);
  }

  Confinement Confine() const { return Confinement{Dir("root"), {Dir("allowed")}}; }
  // The result ends with a slash, so a name can be appended directly, as in Dir("root") + "pipe".
  std::string Dir(const std::string& name) const { return (base_ / name).string() + "/"; }
  const stdfs::path& Base() const { return base_; }

 private:
  static void Write(const stdfs::path& path, std::string_view bytes) {
    // An ofstream does not create missing directories, so the parents come first.
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  stdfs::path base_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  // Reading at offset out.size() starts at the beginning whatever the descriptor's position is,
  // and leaves that position alone. A result of 0 at the end of the file, or -1 on an error, stops
  // the loop.
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Runs `body` on a thread whose openat2 calls fail with ENOSYS, as on a kernel without it: seccomp filters are
// per thread, so the rest of the test program keeps openat2. False when the filter cannot be installed.
bool WithoutOpenat2(const std::function<void()>& body) {
  bool installed = false;
  std::thread([&] {
    // The filter loads the system call number. For SYS_openat2 it goes on to the next instruction,
    // which returns ENOSYS; for other numbers it skips that one and allows the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged thread may install a filter only after setting no_new_privs, so that call
    // comes first. If either fails, installed stays false and body does not run.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      return;
    installed = true;
    body();
  }).join();
  // The thread has been joined, so its write to installed can be read here without a race.
  return installed;
}

struct OpenCase {
  std::string name;
  std::string relative;
  std::optional<RefusalKind> refused;  // nullopt: opened
  std::string content;                 // opened: what it holds; kNotRegular: what it is
  int error_number = 0;                // kSystemError
  bool resolves = false;               // refused, yet ResolveConfined finds it inside (a directory, a FIFO)
};

std::ostream& operator<<(std::ostream& out, const OpenCase& c) { return out << c.name; }

class ConfinedOpen : public ::testing::TestWithParam<OpenCase> {
 protected:
  // One tree serves the whole suite, since the cases only read it.
  static void SetUpTestSuite() { tree_ = new Tree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  static void Check(const OpenCase& c) {
    const Confinement confinement = tree_->Confine();
    Confined<ConfinedFile> opened = OpenConfined(confinement, c.relative);
    if (!c.refused) {
      // The ASSERT lines return from Check when they fail, so the file is not touched after a
      // refusal, nor the refusal after a success.
      ASSERT_TRUE(opened.ok()) << "refused, kind " << static_cast<int>(opened.refusal().kind) << ", errno "
                               << opened.refusal().error_number;
      EXPECT_TRUE(S_ISREG(opened->st.st_mode));
      EXPECT_EQ(ReadAll(opened->fd.get()), c.content);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.refusal().kind, *c.refused);
      if (c.refused == RefusalKind::kSystemError) {
        EXPECT_EQ(opened.refusal().error_number, c.error_number);
      }
      if (c.refused == RefusalKind::kNotRegular) {
        EXPECT_EQ(opened.refusal().what, c.content);
      }
    }

    // The scan's rule: what opens, or is refused only for what it is, resolves inside; nothing else does.
    const Confined<ResolvedPath> resolved = ResolveConfined(confinement, c.relative);
    // For example, "dir" is refused as a directory but still resolves inside, while "link-outside"
    // must fail in both calls.
    EXPECT_EQ(resolved.ok(), !c.refused || c.resolves);
    if (resolved.ok()) {
      EXPECT_TRUE(confinement.Holder(resolved->real) != nullptr);
      // The resolved path has its links replaced by their targets: "link-allowed" gives the path
      // of allowed/other.txt, which lies outside root but in an allowed directory.
      EXPECT_EQ(resolved->real, stdfs::canonical(tree_->Base() / "root" / c.relative).string());
    }
  }

  static Tree* tree_;
};

Tree* ConfinedOpen::tree_ = nullptr;

TEST_P(ConfinedOpen, WithOpenat2) { Check(GetParam()); }

TEST_P(ConfinedOpen, WithoutOpenat2) {
  const bool filtered = WithoutOpenat2([&] {
    // Confirms that the filter is active; otherwise the case would just repeat the run with
    // openat2. A failed ASSERT here leaves only the lambda.
    ASSERT_EQ(OpenBeneath(AT_FDCWD, ".", O_RDONLY | O_CLOEXEC).error_number, ENOSYS);
    Check(GetParam());
  });
  if (!filtered) GTEST_SKIP() << "no seccomp filter in this environment";
}

// An absolute path is refused even if the same name exists below the root, as /a.txt does; it is
// not reinterpreted as relative. Dot-dot is judged by where it ends, so sub/../a.txt opens and
// ../outside/secret.txt does not. The rows with resolves set lie inside and are refused only for
// their type.
const OpenCase kCases[] = {
    {"plain file", "a.txt", std::nullopt, "inside"},
    {"file below a directory", "sub/b.txt", std::nullopt, "below"},
    {"relative link inside", "link-inside", std::nullopt, "below"},
    {"absolute link inside", "link-inside-absolute", std::nullopt, "inside"},
    {"link out and back in", "link-out-and-back", std::nullopt, "inside"},
    {"link into an allowed directory", "link-allowed", std::nullopt, "allowed"},
    {"through a linked directory inside", "dir-inside/b.txt", std::nullopt, "below"},
    {"dot-dot that stays inside", "sub/../a.txt", std::nullopt, "inside"},
    {"link to proc self environ", "link-environ", RefusalKind::kOutside, ""},
    {"link to dev zero", "link-zero", RefusalKind::kOutside, ""},
    {"link to a file outside", "link-outside", RefusalKind::kOutside, ""},
    {"through a linked directory outside", "dir-outside/secret.txt", RefusalKind::kOutside, ""},
    {"dot-dot path", "../outside/secret.txt", RefusalKind::kOutside, ""},
    {"absolute path", "/etc/hostname", RefusalKind::kOutside, ""},
    {"absolute path into the root", "/a.txt", RefusalKind::kOutside, ""},
    {"dangling link", "dangling", RefusalKind::kSystemError, "", ENOENT},
    {"missing file", "none.txt", RefusalKind::kSystemError, "", ENOENT},
    {"link loop", "loop", RefusalKind::kSystemError, "", ELOOP},
    {"below a file", "a.txt/x", RefusalKind::kSystemError, "", ENOTDIR},
    {"directory", "dir", RefusalKind::kDirectory, "", 0, true},
    {"the root itself", "", RefusalKind::kDirectory, "", 0, true},
    {"FIFO", "pipe", RefusalKind::kNotRegular, "a FIFO", 0, true},
    {"link to a FIFO inside", "link-pipe", RefusalKind::kNotRegular, "a FIFO", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfinedOpen, ::testing::ValuesIn(kCases), velk::testing::CaseName());

TEST(ConfinedOpenOf, ADirectoryWhenAskedFor) {
  const Tree tree;
  Confined<ConfinedFile> opened = OpenConfined(tree.Confine(), "dir-inside", OpenAs::kFileOrDirectory);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(S_ISDIR(opened->st.st_mode));
  // Asking for directories widens the accepted types, not the confinement: a link to a directory
  // outside is still refused.
  EXPECT_FALSE(OpenConfined(tree.Confine(), "dir-outside", OpenAs::kFileOrDirectory).ok());
}

TEST(ConfinedOpenOf, ARefusedFIFOIsNotRead) {
  const Tree tree;
  const std::string pipe = tree.Dir("root") + "pipe";
  // Holding both ends keeps what was written in the pipe until someone reads it.
  const int end = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(end, 0);
  ASSERT_EQ(::write(end, "x", 1), 1);
  EXPECT_EQ(OpenConfined(tree.Confine(), "pipe").refusal().kind, RefusalKind::kNotRegular);
  char got = 0;
  // The descriptor is non-blocking, so if OpenConfined had taken the byte, this read would fail at
  // once instead of hanging.
  EXPECT_EQ(::read(end, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ::close(end);
}

TEST(ConfinedOpenOf, ARootSwappedForALinkIsNotOpened) {
  const Tree tree;
  // The root was resolved; then its directory was moved away and a link to elsewhere put in its place.
  const Confinement confinement = tree.Confine();
  // secret.txt exists only below outside, so the open could succeed only by following the link
  // that now stands under the root's old name.
  stdfs::rename(tree.Base() / "root", tree.Base() / "moved");
  stdfs::create_directory_symlink(tree.Base() / "outside", tree.Base() / "root");
  const Confined<ConfinedFile> opened = OpenConfined(confinement, "secret.txt");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.refusal().kind, RefusalKind::kDirectory);
  // Resolving must fail as well, here with the root as the only allowed directory.
  EXPECT_FALSE(ResolveConfined(Confinement{confinement.root, {}}, "secret.txt").ok());
}

}  // namespace
}  // namespace velk::fs
