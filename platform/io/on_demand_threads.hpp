#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::io {

/// The threads of a pool whose work comes in bursts: each is started when work arrives and no thread is free, and
/// ends when it has found none for a while, so that a pool at rest holds none. The owner decides when a thread
/// starts and when its body returns; this only starts, names and joins them.
class OnDemandThreads {
 public:
  /// Threads are named `name` (at most 15 characters, as `ps -T` shows them).
  explicit OnDemandThreads(std::string name);
  /// Joins every thread; the owner must have made their bodies return.
  ~OnDemandThreads();
  OnDemandThreads(const OnDemandThreads&) = delete;
  OnDemandThreads& operator=(const OnDemandThreads&) = delete;

  /// Starts a thread that runs `body`; joins the threads whose bodies have returned meanwhile.
  void Start(std::function<void()> body);
  /// Joins every thread; their bodies must return by themselves.
  void JoinAll();
  /// Threads whose bodies have not returned yet, for tests.
  std::size_t Alive() const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;
  std::size_t alive_ = 0;
};

/// Names the calling thread (at most 15 characters are kept), so that `ps -T` and `top -H` tell the threads apart.
void NameThisThread(const std::string& name);

}  // namespace velk::io
