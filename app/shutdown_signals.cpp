#include "app/shutdown_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/log/log.hpp"

namespace velk::app {

namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void ShutdownSignals::Block() {
  const sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignals::ShutdownSignals(std::function<void()> shut_down) : shut_down_(std::move(shut_down)) {
  watcher_ = std::thread([this] { Watch(); });
}

ShutdownSignals::~ShutdownSignals() {
  stop_.store(true);
  if (watcher_.joinable()) watcher_.join();
  WaitForShutdown();
}

void ShutdownSignals::WaitForShutdown() {
  std::lock_guard lock(mutex_);
  if (shutting_down_.joinable()) shutting_down_.join();
}

void ShutdownSignals::Watch() {
  const sigset_t set = ShutdownSet();
  // Woken now and then to notice the end of the process's normal life.
  const timespec tick{0, 200'000'000};
  while (!stop_.load()) {
    const int signal = ::sigtimedwait(&set, nullptr, &tick);
    if (signal < 0) continue;  // EAGAIN (the tick) or EINTR
    if (!signalled_.load()) {
      std::lock_guard lock(mutex_);
      // Marked first: the shutdown ends Serve, and main asks Signalled() at once.
      signalled_.store(true);
      shutting_down_ = std::thread(shut_down_);
      continue;
    }
    log::Standard().Print(std::string("second signal (") + ::strsignal(signal) + "): exiting at once");
    log::FlushBeforeExit();  // _exit skips the exit handlers that would write what is still queued
    ::_exit(128 + signal);
  }
}

}  // namespace velk::app
