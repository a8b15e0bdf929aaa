#include "media/gatherer.hpp"

#include <algorithm>
#include <string>

#include "media/media_row.hpp"
#include "platform/http/file_version.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/errors.hpp"
#include "platform/sql/pool.hpp"

namespace velk::media {

namespace {

constexpr std::size_t kSweepBatch = 500;

void Note(const error::Error& failed, std::uint64_t id) {
  if (failed) log::Standard().Print("media facts of file " + std::to_string(id) + ": " + std::string(failed.Message()));
}

}  // namespace

Gatherer::Gatherer(sql::Pool& pool, const FileRoots& roots, Decoder& decoder, MediaObserver* observer,
                   std::size_t threads)
    : pool_(pool),
      roots_(roots),
      decoder_(decoder),
      observer_(observer),
      thread_count_(std::max<std::size_t>(1, threads)),
      threads_("facts") {}

Gatherer::~Gatherer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.JoinAll();
}

void Gatherer::Start() {
  const std::lock_guard lock(mutex_);
  started_ = true;
  StartThreads();
}

void Gatherer::StartThreads() {
  if (!started_ || stopping_) return;
  const std::size_t wanted = queue_.size() + (sweep_ && !sweeping_ ? 1 : 0);
  while (waiting_ < wanted && running_ < thread_count_) {
    // Counted as waiting from now: the next arrivals do not start another for the same work.
    ++running_;
    ++waiting_;
    threads_.Start([this] { Work(); });
  }
}

void Gatherer::Enqueue(const std::vector<std::uint64_t>& ids) {
  {
    const std::lock_guard lock(mutex_);
    last_arrival_ = std::chrono::steady_clock::now();
    if (queue_.empty()) first_waiting_ = last_arrival_;
    for (const std::uint64_t id : ids) {
      if (queued_.contains(id)) continue;
      if (queue_.size() >= kQueueLimit) {
        // The table remembers: a record without a row is found by the sweep.
        sweep_ = true;
        break;
      }
      queue_.push_back(id);
      queued_.insert(id);
    }
    StartThreads();
  }
  ready_.notify_all();
  Report();
}

std::size_t Gatherer::Pending() const {
  const std::lock_guard lock(mutex_);
  return queue_.size() + busy_.size();
}

void Gatherer::Report() {
  if (observer_ != nullptr) observer_->FactsPending(Pending());
}

void Gatherer::Work() {
  std::unique_lock lock(mutex_);
  // Counted as waiting by the one that started it, and again before each wait.
  for (;; ++waiting_) {
    const bool woken =
        ready_.wait_for(lock, kLinger, [this] { return stopping_ || !queue_.empty() || (sweep_ && !sweeping_); });
    if (stopping_ || !woken) {
      --waiting_;
      --running_;
      return;
    }
    if (queue_.empty()) {
      --waiting_;
      sweep_ = false;
      sweeping_ = true;
      lock.unlock();
      Sweep();
      lock.lock();
      sweeping_ = false;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_arrival_ < kQuiet && now - first_waiting_ < kLongestHold) {
      ready_.wait_until(lock, std::min(last_arrival_ + kQuiet, first_waiting_ + kLongestHold));
      --waiting_;
      continue;
    }
    --waiting_;
    const std::uint64_t id = queue_.front();
    queue_.pop_front();
    queued_.erase(id);
    // Another thread reads this record now: it is queued again once that one is done.
    if (busy_.contains(id)) {
      again_.insert(id);
      continue;
    }
    busy_.insert(id);
    lock.unlock();
    Gather(id);
    lock.lock();
    busy_.erase(id);
    if (again_.erase(id) != 0 && queued_.insert(id).second) queue_.push_back(id);
    lock.unlock();
    Report();
    lock.lock();
  }
}

void Gatherer::Sweep() {
  std::uint64_t after = 0;
  for (;;) {
    std::vector<std::uint64_t> ids;
    if (const error::Error failed = LoadWaitingIDs(pool_, after, kSweepBatch, ids)) {
      log::Standard().Print("media facts: " + std::string(failed.Message()));
      return;
    }
    if (ids.empty()) return;
    after = ids.back();
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Pushed past the queue's bound only by a batch: the sweep waits for the threads to catch up.
    for (;;) {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (queue_.size() < kQueueLimit) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
      const std::lock_guard lock(mutex_);
      for (const std::uint64_t id : ids)
        if (queued_.insert(id).second) queue_.push_back(id);
      StartThreads();
    }
    ready_.notify_all();
    Report();
  }
}

void Gatherer::Gather(std::uint64_t id) {
  files::File file;
  const error::Error found = LoadLiveRecord(pool_, id, file);
  if (orm::IsRecordNotFound(found)) return;
  if (found) return Note(found, id);

  MediaRow row;
  row.file_id = id;
  RecordFile opened = OpenRecordFile(file, roots_);
  if (opened.status != 0) {
    row.status = std::string(kFailed);
    row.reason = opened.problem;
    return Note(StoreMediaRow(pool_, row), id);
  }
  const http::FileVersion version = http::FileVersion::Of(opened.st);
  row.version = VersionOf(version.device, version.inode, version.size, version.modified_ns);
  row.size = static_cast<std::int64_t>(version.size);
  row.modified_at = time::Time::LocalFromUnix(opened.st.st_mtim.tv_sec,
                                              static_cast<std::int32_t>(opened.st.st_mtim.tv_nsec / 1000 * 1000));
  row.device = version.device;
  row.inode = version.inode;

  std::unordered_map<std::uint64_t, MediaRow> stored;
  if (const error::Error failed = LoadMediaRows(pool_, {id}, stored)) return Note(failed, id);
  const auto it = stored.find(id);
  if (it != stored.end() && it->second.version == row.version && it->second.status != kPending) return;
  // The row of an earlier version is set pending, so that a restart before the facts reads them again; a record
  // without a row is found by the restart's sweep anyway.
  if (it != stored.end()) {
    if (const error::Error failed = StoreMediaRow(pool_, row)) return Note(failed, id);
  }

  FactsOutcome outcome = decoder_.ReadFacts(opened.fd.get(), file.FileType);
  if (outcome.status == DecodeStatus::kDone) {
    row.status = std::string(kReady);
    row.facts = std::move(outcome.facts);
  } else {
    row.status = std::string(kFailed);
    row.reason = outcome.reason.empty() ? std::string("the facts could not be read") : outcome.reason;
    if (outcome.status == DecodeStatus::kWorkerFailed && observer_ != nullptr)
      observer_->WorkerFailed(outcome.reason.find("time") != std::string::npos ? "timed_out" : "crashed");
  }
  // The file changed while it was read: what was read may be of either version, so the next look reads it again.
  const std::optional<http::FileVersion> now = http::FileVersion::Current(opened.fd.get());
  if (!now || !(*now == version)) {
    row.status = std::string(kPending);
    row.facts = {};
    row.reason.reset();
    Note(StoreMediaRow(pool_, row), id);
    const std::lock_guard lock(mutex_);
    if (queued_.insert(id).second) queue_.push_back(id);
    return;
  }
  Note(StoreMediaRow(pool_, row), id);
}

}  // namespace velk::media
