#include "platform/io/event_loops.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <thread>

#include "platform/log/log.hpp"

namespace velk::io {

EventLoops::EventLoops(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // Makes the loop's reactor (its epoll and wake-up descriptors) now rather than with the first connection,
    // which may arrive when the process is out of descriptors.
    boost::asio::posix::stream_descriptor reactor_user(loop->context);
    loop->thread = std::thread([&loop = *loop] { Run(loop); });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
}

boost::asio::io_context& EventLoops::Next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

void EventLoops::Run(Loop& loop) {
  // sendfile(2) has no MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE on a loop's thread either.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    try {
      loop.context.run();
      return;
    } catch (const std::exception& e) {
      log::Standard().Print(std::string("http: event loop: ") + e.what());
    } catch (...) {
      log::Standard().Print("http: event loop: unknown failure");
    }
  }
}

std::size_t EventLoops::UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace velk::io
