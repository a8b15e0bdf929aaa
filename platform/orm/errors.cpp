#include "platform/orm/errors.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/time/time.hpp"

namespace velk::orm {

namespace {

// One long-lived writer thread: entries leave the caller's thread at once and come out in the order
// queued, and FlushErrorLog can wait for them, which detached threads per entry would not allow.
class ErrorLogWriter {
 public:
  static ErrorLogWriter& Instance() {
    // Never destroyed: a detached thread may still run while statics are torn down at exit.
    static ErrorLogWriter* writer = new ErrorLogWriter();
    return *writer;
  }

  void Push(int fd, std::string entry) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(fd, std::move(entry));
      ++queued_;
    }
    wake_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    done_.wait(lock, [&] { return written_ >= target; });
  }

  std::atomic<int> output_fd{STDOUT_FILENO};

 private:
  ErrorLogWriter() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      auto [out, entry] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      log::WriteWhole(out, entry);
      lock.lock();
      ++written_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::pair<int, std::string>> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace

const Error& ErrRecordNotFound() {
  static const Error error{std::string(kRecordNotFound)};
  return error;
}

bool IsRecordNotFound(const Error& error) { return error && error.Message() == kRecordNotFound; }

void OperationErrors::Add(const Error& error) {
  if (!error) return;
  for (const Error& known : errors_)
    if (known.SameAs(error)) return;
  errors_.push_back(error);
  LogError(error.Message());
}

Error OperationErrors::Result() const {
  if (not_found_) return ErrRecordNotFound();
  if (errors_.empty()) return Error();
  if (errors_.size() == 1) return errors_.front();
  std::string text;
  for (const Error& e : errors_) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return Error(std::move(text));
}

std::string ErrorLogEntry(std::string_view message) {
  const CivilTime c = Time::Now().Civil();
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string entry = "\r\n\x1b[35m(";
  log::AppendEscaped(entry, message);
  entry += ")\x1b[0m \n\x1b[33m[";
  entry += stamp;
  entry += "]\x1b[0m \x1b[31;1m \x1b[0m\n";
  return entry;
}

void LogError(std::string_view message) {
  ErrorLogWriter& writer = ErrorLogWriter::Instance();
  writer.Push(writer.output_fd.load(), ErrorLogEntry(message));
}

void SetErrorLogOutput(int fd) { ErrorLogWriter::Instance().output_fd.store(fd); }

void FlushErrorLog() { ErrorLogWriter::Instance().Flush(); }

}  // namespace velk::orm
