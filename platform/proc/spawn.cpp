#include "platform/proc/spawn.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace velk::proc {

namespace {

// Where the child finds the pipe that tells the parent why exec failed (closed by a successful exec).
constexpr int kExecReportFd = 4;
constexpr int kFirstFreeFd = 5;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of address space for its shadow memory: no RLIMIT_AS under it.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

std::string Errno(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Moves `fd` above the descriptors the child fills in, so that no dup2 there overwrites another source.
error::Result<io::UniqueFd> Lifted(io::UniqueFd fd) {
  if (fd.get() >= kFirstFreeFd) return fd;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstFreeFd);
  if (lifted < 0) return error::Error(Errno("fcntl", errno));
  return io::UniqueFd(lifted);
}

void SetLimit(int resource, std::uint64_t value) {
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  ::setrlimit(resource, &limit);
}

// After fork in a process with threads: system calls only, until exec.
[[noreturn]] void BecomeWorker(int socket, int report, int null, pid_t parent, const char* executable,
                               char* const* argv, char* const* envp, const WorkerLimits& limits) {
  const auto fail = [&report](int err) {
    [[maybe_unused]] ssize_t ignored = ::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0 ||
      ::dup2(socket, kJobSocketFd) < 0 || ::dup2(report, kExecReportFd) < 0)
    fail(errno);
  report = kExecReportFd;
  if (::fcntl(report, F_SETFD, FD_CLOEXEC) < 0) fail(errno);
  if (::syscall(SYS_close_range, kFirstFreeFd, ~0U, 0) < 0) {
    for (int fd = kFirstFreeFd; fd < 65536; ++fd) ::close(fd);
  }
  // Out of the service's process group: a Ctrl-C in a terminal is the service's to handle.
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &plain, nullptr);
  // A stop signals the whole service (systemd signals every process of the unit): the workers finish the jobs in
  // flight during the grace, and leave when the service closes their sockets.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &ignore, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the parent went before the death signal was set
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) fail(errno);
  SetLimit(RLIMIT_CORE, 0);
  SetLimit(RLIMIT_NOFILE, limits.open_files);
  if (kLimitAddressSpace && limits.address_space_bytes != 0) SetLimit(RLIMIT_AS, limits.address_space_bytes);
  ::execve(executable, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

error::Result<WorkerProcess> SpawnWorker(const SpawnOptions& options) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
    return error::Error(Errno("socketpair", errno));
  io::UniqueFd parent_end(pair[0]);
  auto child_end = Lifted(io::UniqueFd(pair[1]));
  if (!child_end) return child_end.error();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) < 0) return error::Error(Errno("pipe2", errno));
  io::UniqueFd report_read(pipe_ends[0]);
  auto report_write = Lifted(io::UniqueFd(pipe_ends[1]));
  if (!report_write) return report_write.error();
  auto null = Lifted(io::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null) return null.error();
  if (!null->valid()) return error::Error(Errno("open /dev/null", errno));

  // Everything the child needs is made before fork: after it, the child may not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.executable.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return error::Error(Errno("fork", errno));
  if (pid == 0) {
    BecomeWorker(child_end->get(), report_write->get(), null->get(), parent, options.executable.c_str(), argv.data(),
                 envp.data(), options.limits);
  }
  child_end.value() = io::UniqueFd();
  report_write.value() = io::UniqueFd();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    Reap(pid, std::chrono::milliseconds(1000));
    return error::Error(Errno("exec " + options.executable, exec_error));
  }
  return WorkerProcess{pid, std::move(parent_end)};
}

int Reap(pid_t pid, std::chrono::milliseconds grace) {
  int status = 0;
  if (pid <= 0) return status;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

std::string DescribeWaitStatus(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace velk::proc
