/*
 * Opens a media file for FFmpeg from a descriptor, through read and seek callbacks in place of a
 * path. Open probes the contents, admits only the listed formats and reads the stream information;
 * the stream lookups need it to have returned kYes. Read and Seek share position_ and use pread,
 * so the descriptor's own offset stays untouched. FFmpeg holds a pointer to the AvInput, which
 * must therefore stay at its address while in use.
 */
#include "media/decode/av_input.hpp"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "media/decode/fd_read.hpp"
#include "media/decode/reason.hpp"

namespace velk::media::decode {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;
// Demuxers of everyday video and audio files. Playlists and concatenations (which open other files), image
// sequences and the long tail of rare formats stay out of reach of the files users bring.
constexpr char kAcceptedFormats[] = "mov,matroska,avi,mp3,flac,ogg,wav,aac,mpegts,mpeg,asf,flv,aiff,caf";

// "mov" of "mov,mp4,m4a,3gp,3g2,mj2": the demuxer's names, shortened for a reason.
std::string FirstName(const AVInputFormat* format) {
  const std::string names = format->name;
  return names.substr(0, names.find(','));
}

}  // namespace

AvInput::AvInput(int fd) : fd_(fd) {}

// The format context goes first, as it still refers to io_; because of AVFMT_FLAG_CUSTOM_IO it
// does not free it. The buffer is freed through io_->buffer, since FFmpeg may have replaced the
// one Open allocated. The descriptor is left open.
AvInput::~AvInput() {
  avformat_close_input(&format_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int AvInput::Read(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<AvInput*>(opaque);
  for (;;) {
    const ssize_t got = ::pread(self->fd_, buffer, static_cast<std::size_t>(size), self->position_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return AVERROR(errno);
    // FFmpeg expects its own end-of-file code here, not 0.
    if (got == 0) return AVERROR_EOF;
    self->position_ += got;
    return static_cast<int>(got);
  }
}

std::int64_t AvInput::Seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<AvInput*>(opaque);
  // FFmpeg asks for the file's size this way; the position must not change.
  if ((whence & AVSEEK_SIZE) != 0) return FileLength(self->fd_);
  std::int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = self->position_ + offset;
      break;
    case SEEK_END:
      target = FileLength(self->fd_) + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  // A target past the end is accepted; the next Read then reports the end of the file.
  if (target < 0) return AVERROR(EINVAL);
  self->position_ = target;
  return target;
}

AvInput::Opened AvInput::Open() {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) {
    reason_ = "out of memory";
    return Opened::kFailed;
  }
  io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &AvInput::Read, nullptr, &AvInput::Seek);
  if (io_ == nullptr) {
    // Without a context nothing owns the buffer yet, so the destructor would not free it.
    av_free(buffer);
    reason_ = "out of memory";
    return Opened::kFailed;
  }
  const AVInputFormat* format = nullptr;
  // Probing goes by the contents alone, as the name is empty, and rewinds the input so that
  // opening starts at the first byte again. A failed probe returns a negative score and so counts
  // as no media.
  const int score = av_probe_input_buffer2(io_, &format, "", nullptr, 0, 0);
  // A low score is a guess (a text file may pass for raw MPEG audio): only a confident match counts.
  if (score <= AVPROBE_SCORE_RETRY || format == nullptr || av_match_list(format->name, kAcceptedFormats, ',') == 0) {
    return Opened::kNotMedia;
  }
  format_ = avformat_alloc_context();
  if (format_ == nullptr) {
    reason_ = "out of memory";
    return Opened::kFailed;
  }
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // A copy, because the context frees this string itself.
  format_->format_whitelist = av_strdup(kAcceptedFormats);
  // On failure FFmpeg frees the context and sets format_ to null, which the destructor accepts.
  if (const int failed = avformat_open_input(&format_, "", format, nullptr); failed < 0) {
    reason_ = FirstName(format) + ": " + AvErrorText(failed);
    return Opened::kFailed;
  }
  if (const int failed = avformat_find_stream_info(format_, nullptr); failed < 0) {
    reason_ = FirstName(format) + ": " + AvErrorText(failed);
    return Opened::kFailed;
  }
  return Opened::kYes;
}

// Skips attached pictures, so that a song with cover art is treated as audio. The first real video
// stream wins.
int AvInput::VideoStream() const {
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVStream* stream = format_->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int AvInput::AudioStream() const {
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return -1;
}

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return OneLine(text, "unknown error");
}

int StreamRotation(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  const double counter_clockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (std::isnan(counter_clockwise)) return 0;
  // The matrix gives the angle counter-clockwise, while the result is clockwise in quarter turns:
  // -90 gives 1 and so 90. Rounding takes a slightly skewed matrix to the nearest quarter.
  const int quarter = static_cast<int>(std::lround(-counter_clockwise / 90.0));
  // The remainder of a negative number is negative in C++, hence the added 4: an angle of 90 gives
  // -1, then 3, then 270.
  return ((quarter % 4) + 4) % 4 * 90;
}

}  // namespace velk::media::decode
