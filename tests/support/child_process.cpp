/*
 * Runs a program as a child process and lets a test watch its output and its end. The constructor
 * creates the output files, builds the environment and arguments, then forks; afterwards the
 * parent polls the files and waitpid. Once status_ is set the child has been reaped, and its PID
 * is neither waited for nor signalled again. PortTaken stands apart and probes a loopback port by
 * connecting to it.
 */
#include "tests/support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velk::testing {

namespace {

// Reads the whole file afresh on each call; a file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string TempPath(const char* what) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velk-" + what + "-XXXXXX";
  // mkstemp fills in the X's in place and creates the file, which is why the child can open it
  // without O_CREAT.
  int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args)
    : stdout_path_(TempPath("stdout")), stderr_path_(TempPath("stderr")) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first "=", so a value may itself contain more of them.
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    // This one variable can be passed on as empty; for others an empty value removes the inherited
    // entry.
    if (value.empty() && name != "VELK_DB_PASSWORD")
      merged.erase(name);
    else
      merged[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  // The pointers refer into the strings, so they are taken only after the vector has stopped
  // growing, and both vectors must live until execve.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Everything that allocates is done before this point, since the child of a threaded process may
  // make only async-signal-safe calls until execve. If execve fails, the child ends with status
  // 127.
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(stdout_path_.c_str(), O_WRONLY | O_TRUNC);
    int err = ::open(stderr_path_.c_str(), O_WRONLY | O_TRUNC);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  Stop();
  ::unlink(stdout_path_.c_str());
  ::unlink(stderr_path_.c_str());
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The check comes before the clock, so a limit of zero still looks once.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by signal is reported as shells do: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool ChildProcess::WaitForOutput(const std::string& text, bool on_stderr, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // Searching the full text each time also finds a match that arrived in two writes.
    if ((on_stderr ? Stderr() : Stdout()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void ChildProcess::Stop() {
  // The PID check matters because kill treats 0 and -1 as groups of processes, not as one child.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!WaitForExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    // This second wait reaps the killed child and records its status.
    WaitForExit(std::chrono::seconds(5));
  }
}

std::string ChildProcess::Stdout() const { return ReadFile(stdout_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(stderr_path_); }

bool PortTaken(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

}  // namespace velk::testing
