#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

namespace velk::media::decode {

/// A libavformat demuxer reading an open file through pread, limited to the common video and audio containers.
class AvInput {
 public:
  enum class Opened {
    kYes,       ///< a container was recognised and its streams read
    kNotMedia,  ///< no accepted container recognises the contents
    kFailed,    ///< a container was recognised but refused the contents (reason() says why)
  };

  explicit AvInput(int fd);
  ~AvInput();
  AvInput(const AvInput&) = delete;
  AvInput& operator=(const AvInput&) = delete;

  Opened Open();
  const std::string& reason() const { return reason_; }
  AVFormatContext* context() const { return format_; }

  /// The first video stream that is not an attached picture (cover art), or -1.
  int VideoStream() const;
  /// The first audio stream, or -1.
  int AudioStream() const;

 private:
  static int Read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t Seek(void* opaque, std::int64_t offset, int whence);

  int fd_;
  std::int64_t position_ = 0;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  std::string reason_;
};

/// FFmpeg's text for an error code.
std::string AvErrorText(int code);

/// The display rotation of stream `stream` in degrees clockwise (0, 90, 180 or 270).
int StreamRotation(const AVStream* stream);

}  // namespace velk::media::decode
