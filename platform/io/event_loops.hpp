#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace velk::io {

/// A fixed set of event loops, each run by one thread of its own, that connections are spread over.
class EventLoops {
 public:
  /// Starts `count` loops (at least one).
  explicit EventLoops(std::size_t count);
  /// Stops the loops and joins their threads; what is still queued is dropped.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  /// The loop for the next connection, in turn.
  boost::asio::io_context& Next();
  /// Number of loops.
  std::size_t Size() const { return loops_.size(); }
  /// The cores this process may run on (its CPU affinity, as taskset or a container's cpuset set it), at least 1:
  /// one loop each.
  static std::size_t UsableCores();

 private:
  struct Loop {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };

  static void Run(Loop& loop);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace velk::io
