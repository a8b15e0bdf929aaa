#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk::media {

/// What a decoder read from a file's contents. A fact that does not apply to the file, or that the file does not
/// give, stays empty. Byte size, modification time and the file's identity on disk come from `fstat`, not from here.
struct Facts {
  std::optional<std::int64_t> width;        ///< pixels, after the EXIF orientation is applied
  std::optional<std::int64_t> height;       ///< pixels, after the EXIF orientation is applied
  std::optional<std::int64_t> orientation;  ///< EXIF orientation, 1..8
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> video_codec;  ///< FFmpeg's short codec name ("h264", "vp9")
  std::optional<std::string> audio_codec;  ///< FFmpeg's short codec name ("mp3", "opus")
  std::optional<double> frame_rate;        ///< frames per second
  std::optional<std::int64_t> bit_rate;    ///< bits per second, of the whole file
  /// EXIF DateTimeOriginal as "YYYY-MM-DDTHH:MM:SS", followed by its offset ("+02:00") when the file gives one.
  std::optional<std::string> taken_at;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::int64_t> track;
};

}  // namespace velk::media
