#include "platform/log/async_writer.hpp"

#include "platform/log/log.hpp"

namespace velk::log {

AsyncWriter::AsyncWriter(int fd) : fd_(fd), thread_([this] { Run(); }) {}

AsyncWriter::~AsyncWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void AsyncWriter::Write(std::string entry) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(fd_.load(), std::move(entry));
    ++queued_;
  }
  wake_.notify_one();
}

void AsyncWriter::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  done_.wait(lock, [&] { return written_ >= target; });
}

void AsyncWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and everything queued is written
    auto [fd, entry] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    WriteWhole(fd, entry);
    lock.lock();
    ++written_;
    done_.notify_all();
  }
}

}  // namespace velk::log
