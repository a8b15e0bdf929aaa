#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "media/decoder.hpp"

namespace velk::testing {

/// A decoder that reads the file's bytes as a script: "unreadable…", "unsupported…" and "crash…" fail that way,
/// anything else gives facts (Width: the byte count) and a "thumbnail" that names the edge, the format and the bytes
/// it was made from, padded by `padding` bytes. Thumbnails can be held back until released.
class FakeDecoder : public media::Decoder {
 public:
  media::FactsOutcome ReadFacts(int fd, std::int64_t) override {
    ++facts_calls;
    const std::string content = Content(fd);
    media::FactsOutcome out;
    if (Failed(content, out.status, out.reason)) return out;
    out.facts.width = static_cast<std::int64_t>(content.size());
    out.facts.height = 480;
    out.facts.orientation = 6;
    out.facts.frame_rate = 29.97;
    out.facts.taken_at = "2024-05-01T10:00:00+02:00";
    out.facts.camera_make = "Fake \"Cam\"";
    return out;
  }

  media::ThumbnailOutcome MakeThumbnail(int fd, std::int64_t, int longest_edge,
                                        media::ThumbnailFormat format) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      entered_changed_.notify_all();
      released_.wait(lock, [this] { return !held_; });
    }
    ++thumbnail_calls;
    const std::string content = Content(fd);
    media::ThumbnailOutcome out;
    if (Failed(content, out.status, out.reason)) return out;
    out.image = std::string(format == media::ThumbnailFormat::kWebp ? "webp" : "jpeg") + ":" +
                std::to_string(longest_edge) + ":" + content + std::string(padding, '.');
    out.width = longest_edge;
    out.height = longest_edge;
    return out;
  }

  /// Makes thumbnails wait until Release.
  void Hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  /// Waits (bounded) until `count` thumbnail calls have begun; false when they did not.
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return entered_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }

  std::atomic<int> facts_calls{0};
  std::atomic<int> thumbnail_calls{0};
  std::size_t padding = 0;

 private:
  static std::string Content(int fd) {
    std::string content(64 * 1024, '\0');
    const ssize_t got = ::pread(fd, content.data(), content.size(), 0);
    content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return content;
  }
  static bool Failed(const std::string& content, media::DecodeStatus& status, std::string& reason) {
    if (content.starts_with("unreadable")) {
      status = media::DecodeStatus::kUnreadable;
      reason = "truncated JPEG: premature end of data";
    } else if (content.starts_with("unsupported")) {
      status = media::DecodeStatus::kUnsupported;
      reason = "no decoder reads text files";
    } else if (content.starts_with("crash")) {
      status = media::DecodeStatus::kWorkerFailed;
      reason = "the decoder worker crashed (signal 11)";
    } else {
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable entered_changed_;
  bool held_ = false;
  int entered_ = 0;
};

}  // namespace velk::testing
