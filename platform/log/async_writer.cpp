#include "platform/log/async_writer.hpp"

#include <algorithm>
#include <climits>

#include "platform/log/log.hpp"

namespace velk::log {

namespace {

constexpr std::chrono::milliseconds kGathering{1};

}  // namespace

AsyncWriter::AsyncWriter(int fd, std::size_t capacity) : capacity_(capacity), fd_(fd), thread_([this] { Run(); }) {}

AsyncWriter::~AsyncWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool AsyncWriter::WriteTo(int fd, std::string entry) {
  bool accepted = false;
  bool writer_idle = false;
  {
    std::lock_guard lock(mutex_);
    // The writer sleeps only on an empty queue; while it has work, waking it would be a wasted system call.
    writer_idle = queue_.empty() && !gathering_;
    if (unwritten_bytes_.load(std::memory_order_relaxed) + entry.size() > capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      auto gap = std::find_if(gaps_.begin(), gaps_.end(), [fd](const Gap& g) { return g.fd == fd; });
      if (gap == gaps_.end()) {
        gaps_.push_back({fd, 1});
      } else {
        ++gap->lines;
      }
    } else {
      // The gap is marked where it happened: before the first entry that fits again.
      EnqueueGapNotice(fd);
      Enqueue(fd, std::move(entry));
      accepted = true;
    }
  }
  // Also after a drop: an entry larger than the whole queue leaves it empty, and the writer marks the gap at once.
  if (writer_idle) wake_.notify_one();
  return accepted;
}

void AsyncWriter::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = FlushTarget();
  done_.wait(lock, [&] { return written_ >= target; });
}

bool AsyncWriter::FlushFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = FlushTarget();
  return done_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void AsyncWriter::Enqueue(int fd, std::string bytes) {
  unwritten_bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
  queue_.push_back({fd, std::move(bytes)});
  ++queued_;
}

void AsyncWriter::EnqueueGapNotice(int fd) {
  auto gap = std::find_if(gaps_.begin(), gaps_.end(), [fd](const Gap& g) { return g.fd == fd; });
  if (gap == gaps_.end()) return;
  // Outside the capacity: it is short, and at most one per descriptor waits at a time.
  Enqueue(fd, std::to_string(gap->lines) + " log lines dropped\n");
  gaps_.erase(gap);
}

void AsyncWriter::EnqueueGapNotices() {
  while (!gaps_.empty()) EnqueueGapNotice(gaps_.front().fd);
}

std::uint64_t AsyncWriter::FlushTarget() {
  EnqueueGapNotices();
  wanted_ = std::max(wanted_, queued_);
  wake_.notify_one();
  return queued_;
}

void AsyncWriter::WriteBatch(const std::vector<Entry>& batch) {
  for (std::size_t i = 0; i < batch.size();) {
    const int fd = batch[i].fd;
    std::size_t end = i + 1;
    std::size_t size = batch[i].bytes.size();
    while (end < batch.size() && batch[end].fd == fd && size + batch[end].bytes.size() <= PIPE_BUF)
      size += batch[end++].bytes.size();
    if (end == i + 1) {
      WriteWhole(fd, batch[i].bytes);
    } else {
      joined_.clear();
      for (std::size_t k = i; k < end; ++k) joined_ += batch[k].bytes;
      WriteWhole(fd, joined_);
    }
    unwritten_bytes_.fetch_sub(size, std::memory_order_relaxed);
    i = end;
  }
}

void AsyncWriter::Run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || !gaps_.empty() || stopping_; });
    if (queue_.empty()) {
      if (gaps_.empty()) return;  // stopping, and everything queued is written
      // Writing has caught up with everything that fitted: the gaps are marked now, not with the next line.
      EnqueueGapNotices();
      continue;
    }
    // Everything queued at once: the lock is taken once per batch, not per line, so callers seldom wait for it.
    batch.swap(queue_);
    gathering_ = true;
    lock.unlock();
    WriteBatch(batch);
    const std::size_t lines = batch.size();
    batch.clear();
    lock.lock();
    written_ += lines;
    done_.notify_all();
    // A busy service queues a line per request: woken for each, the writer would cost a wake-up per request.
    // Unwoken for a moment, it takes what came meanwhile in one batch; a Flush or the end does not wait for it.
    wake_.wait_for(lock, kGathering, [&] { return stopping_ || wanted_ > written_; });
    gathering_ = false;
  }
}

}  // namespace velk::log
