// The decoders inside a confinement like a worker's: a fresh copy of this program prepares them, then refuses
// itself (every thread of it) every file open, socket and new process, and decodes one file of each kind. Whatever
// a library loads on first use instead of in PrepareDecoders fails there, as it would in a worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/decode.hpp"
#include "media/decode/warm_up.hpp"
#include "tests/media/decode/fixtures.hpp"

namespace velk::media {
namespace {

constexpr char kChildDirVariable[] = "VELK_DECODE_CONFINED_DIR";

bool Confine() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  // libvips' worker threads, started while preparing, decode too: the filter must hold for every thread.
  bool ok = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  for (int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(creat), SCMP_SYS(socket), SCMP_SYS(connect)}) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 0) == 0;
  }
  // New threads stay (they inherit the filter; libvips starts one whenever its pool has none free), new processes
  // do not. clone3 hides its flags from the filter: answered "not implemented", the C library falls back to clone.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  for (int call : {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(execve), SCMP_SYS(execveat)}) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0) == 0;
  }
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

/// The child's whole run: prints one line per job and exits 0 when every job gave its result.
[[noreturn]] void RunConfinedChild(const char* dir) {
  std::vector<std::pair<std::string, int>> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.emplace_back(entry.path().filename().string(), ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
  }
  PrepareDecoders();
  if (!Confine()) {
    std::printf("confinement failed\n");
    std::_Exit(2);
  }
  int failures = 0;
  for (const auto& [name, fd] : files) {
    FactsOutcome facts = DecodeFacts(fd, 0);
    ThumbnailOutcome webp = DecodeThumbnail(fd, 0, 256, ThumbnailFormat::kWebp);
    ThumbnailOutcome jpeg = DecodeThumbnail(fd, 0, 128, ThumbnailFormat::kJpeg);
    const bool done = facts.status == DecodeStatus::kDone && webp.status == DecodeStatus::kDone &&
                      jpeg.status == DecodeStatus::kDone && !webp.image.empty() && !jpeg.image.empty();
    failures += done ? 0 : 1;
    if (done) {
      std::printf("%s: done\n", name.c_str());
    } else {
      std::printf("%s: failed: %s | %s | %s\n", name.c_str(), facts.reason.c_str(), webp.reason.c_str(),
                  jpeg.reason.c_str());
    }
    // Line by line: a job that ends the process leaves the ones before it shown.
    std::fflush(stdout);
  }
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);
}

// Before main: the child never runs the tests.
[[maybe_unused]] const bool kChild = [] {
  if (const char* dir = std::getenv(kChildDirVariable)) RunConfinedChild(dir);
  return false;
}();

TEST(ConfinedDecodeTest, PreparedDecodersNeedNoOpenNorNewProcess) {
  VIPS_INIT("velk-test");
  testing::TempDir dir;
  const auto& d = dir.path();
  auto put = [&](const char* name, const std::string& bytes) { std::ofstream(d / name, std::ios::binary) << bytes; };
  put("photo.jpg",
      testing::WithExif(
          testing::EncodedPicture(600, 400, ".jpg"),
          {.orientation = 6, .date_time_original = "", .offset_time_original = "", .make = "VelkCam", .model = ""}));
  put("picture.png", testing::EncodedPicture(300, 200, ".png"));
  put("picture.webp", testing::EncodedPicture(300, 200, ".webp"));
  put("picture.gif", testing::EncodedPicture(300, 200, ".gif"));
  put("picture.tif", testing::EncodedPicture(300, 200, ".tif"));
  put("picture.avif", testing::EncodedPicture(96, 64, ".avif"));
  // Text on the page: poppler looks for a font while confined.
  put("page.pdf", decode::OnePagePdf(612, 792, "Text in a confined worker"));
  testing::WriteVideo(d / "clip.webm", "libvpx", 320, 240, 20, 10);
  testing::WriteVideo(d / "clip.mp4", "mpeg4", 320, 240, 20, 10);
  testing::WriteMp3(d / "song.mp3");
  testing::TagMp3(d / "song.mp3", testing::EncodedPicture(64, 48, ".jpg"));

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv(kChildDirVariable, d.c_str(), 1);
    ::execl("/proc/self/exe", "velk_media_decode_test", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    pollfd readable{out[0], POLLIN, 0};
    if (::poll(&readable, 1, 100) > 0) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << "the confined decoders did not finish in 60 s";
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << " (a new process?) after:\n"
                                 << output;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << output;
  for (const char* name : {"photo.jpg", "picture.png", "picture.webp", "picture.gif", "picture.tif", "picture.avif",
                           "page.pdf", "clip.webm", "clip.mp4", "song.mp3"}) {
    EXPECT_NE(output.find(std::string(name) + ": done\n"), std::string::npos) << name << " in:\n" << output;
  }
}

}  // namespace
}  // namespace velk::media
