/*
 * Runs each body on a new thread and collects the finished ones. A thread cannot join itself, so
 * at its end it leaves its id in ended_, and a later Start or JoinAll joins it. mutex_ guards both
 * lists and the count.
 */
#include "platform/io/on_demand_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace velk::io {

void NameThisThread(const std::string& name) {
  // The kernel keeps 15 bytes and refuses longer names outright.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

OnDemandThreads::OnDemandThreads(std::string name) : name_(std::move(name)) {}

OnDemandThreads::~OnDemandThreads() { JoinAll(); }

void OnDemandThreads::Start(std::function<void()> body) {
  std::vector<std::thread> done;
  {
    const std::lock_guard lock(mutex_);
    for (const std::thread::id id : ended_) {
      const auto it =
          std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      // JoinAll may have taken the thread before it recorded its end.
      if (it == threads_.end()) continue;
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    ended_.clear();
    ++alive_;
    // The lock is held until the thread stands in threads_, so its id cannot reach ended_ first.
    threads_.emplace_back([this, body = std::move(body)] {
      NameThisThread(name_);
      body();
      const std::lock_guard ended_lock(mutex_);
      ended_.push_back(std::this_thread::get_id());
      --alive_;
    });
  }
  // Their bodies have returned: each is at most a few instructions from its end.
  for (std::thread& thread : done) thread.join();
}

void OnDemandThreads::JoinAll() {
  std::vector<std::thread> all;
  {
    const std::lock_guard lock(mutex_);
    all.swap(threads_);
    ended_.clear();
  }
  // Outside the lock, which a running thread still needs to record its end; joining under it would
  // deadlock.
  for (std::thread& thread : all) thread.join();
}

std::size_t OnDemandThreads::Alive() const {
  const std::lock_guard lock(mutex_);
  return alive_;
}

}  // namespace velk::io
