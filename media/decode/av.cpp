/*
 * Turns an opened video or audio input into its facts or into a thumbnail. For a video thumbnail
 * the path is: check the size, open a decoder, seek to a tenth of the duration, decode up to a
 * suitable frame, then scale, rotate and encode it; audio takes its embedded cover picture
 * instead. Both entry points need an AvInput that has been opened successfully, since they use its
 * format context unchecked. Making a video thumbnail moves that context's read position.
 */
#include "media/decode/av.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "media/decode/audio_tags.hpp"
#include "media/decode/encode.hpp"
#include "media/decode/image.hpp"
#include "media/decode/pixel_budget.hpp"
#include "media/decode/vips_handle.hpp"

namespace velk::media::decode {
namespace {

// Bounds on the search for a frame, so that a stream of undecodable packets ends the job instead of the CPU limit.
// After a seek, a frame up to 120 frames past the key frame before the target is "near" enough: decoding further
// (an index that points far back, a long key-frame interval) would spend the job's CPU time.
constexpr int kMaxPackets = 4000;
constexpr int kMaxFrames = 120;

ThumbnailOutcome Refused(DecodeStatus status, std::string reason) { return {status, std::move(reason), {}, 0, 0}; }

// A blank value counts as missing, so that FillTags can still take the tag from a later source.
std::optional<std::string> Tag(AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
  if (entry == nullptr || entry->value == nullptr || entry->value[0] == '\0') return std::nullopt;
  return std::string(entry->value);
}

std::optional<std::int64_t> TrackNumber(const std::string& text) {
  // "3" or "3/12".
  std::int64_t number = 0;
  std::size_t i = 0;
  // Stops at the first character that is no digit, so "3/12" gives 3, and after nine digits at the
  // latest, which keeps the number small. Text without a leading digit, or a number of 0, gives
  // none.
  for (; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
  if (i == 0 || number == 0) return std::nullopt;
  return number;
}

// Fills only the fields that are still empty. The order of the calls in AvFacts therefore sets
// which source wins.
void FillTags(AVDictionary* metadata, Facts& facts) {
  if (!facts.title) facts.title = Tag(metadata, "title");
  if (!facts.artist) facts.artist = Tag(metadata, "artist");
  if (!facts.album) facts.album = Tag(metadata, "album");
  if (!facts.track) {
    if (auto track = Tag(metadata, "track")) facts.track = TrackNumber(*track);
  }
}

std::optional<double> FrameRate(const AVStream* stream) {
  // The average rate comes first; r_frame_rate is FFmpeg's guess at a base rate and serves when
  // the average is unknown (0/0). A rate of 30000/1001 gives about 29.97.
  for (AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
    if (rate.num > 0 && rate.den > 0) return av_q2d(rate);
  }
  return std::nullopt;
}

struct FrameFree {
  // FFmpeg's free functions take the address of the pointer to set it to null; here that is the
  // parameter's own copy.
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct ScaleFree {
  void operator()(SwsContext* scale) const { sws_freeContext(scale); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

/// Decodes stream `index` from near `target` (its time base) and returns the first frame at or after it, or the last
/// frame decoded when the stream ends first.
Frame DecodeFrameNear(AVFormatContext* format, int index, AVCodecContext* codec, std::int64_t target) {
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  Frame best;
  if (!packet || !frame) return best;
  int frames = 0;
  // Takes the frames the decoder has ready and keeps the newest in `best`. True means the search
  // is over: the frame has no timestamp to compare, has reached the target, or is the last one the
  // frame limit allows. False means the decoder needs more input or has ended.
  auto take_frames = [&]() {
    while (avcodec_receive_frame(codec, frame.get()) == 0) {
      ++frames;
      const std::int64_t pts = frame->best_effort_timestamp;
      // The clone holds its own reference to the picture, so `frame` can be emptied and used for
      // the next one.
      best.reset(av_frame_clone(frame.get()));
      av_frame_unref(frame.get());
      if (pts == AV_NOPTS_VALUE || pts >= target || frames >= kMaxFrames) return true;
    }
    return false;
  };
  // Packets of all streams count towards the limit, not just those of the wanted stream.
  for (int packets = 0; packets < kMaxPackets; ++packets) {
    if (av_read_frame(format, packet.get()) < 0) break;
    if (packet->stream_index == index) {
      // A corrupt packet is skipped like a player skips it: the next one may decode.
      avcodec_send_packet(codec, packet.get());
    }
    av_packet_unref(packet.get());
    if (take_frames()) return best;
  }
  // A null packet tells the decoder that the input has ended, and it then hands out the frames it
  // was holding back for reordering. Without it a very short video could end with no frame at all.
  avcodec_send_packet(codec, nullptr);
  take_frames();
  return best;
}

/// The longest edge `longest_edge` for a `width`×`height` picture, never enlarged.
std::pair<int, int> FitWithin(int width, int height, int longest_edge) {
  const int longest = std::max(width, height);
  if (longest <= longest_edge) return {width, height};
  // For example 1920×1080 with a longest edge of 320 has the scale 1/6 and gives 320×180. The
  // lower bound of 1 matters for extreme shapes: 4000×2 would otherwise round to a height of 0.
  const double scale = static_cast<double>(longest_edge) / longest;
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

ThumbnailOutcome EncodeFrame(const AVFrame* frame, AVRational aspect, int rotation, int longest_edge,
                             ThumbnailFormat format) {
  // Pixels need not be square: a frame of 720×576 with the aspect 16:15 is shown 768 wide. The
  // width is corrected before fitting, so that one scaling step does both. An unknown aspect (0/1)
  // leaves the width as it is.
  int display_width = frame->width;
  if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
    display_width = std::max(1, static_cast<int>(std::lround(frame->width * av_q2d(aspect))));
  }
  const auto [width, height] = FitWithin(display_width, frame->height, longest_edge);
  std::unique_ptr<SwsContext, ScaleFree> scale(sws_getContext(frame->width, frame->height,
                                                              static_cast<AVPixelFormat>(frame->format), width, height,
                                                              AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!scale) return Refused(DecodeStatus::kUnreadable, "unsupported video pixel format");
  // Rows are padded to a multiple of 64 bytes for swscale's vector code: a width of 250 needs 750
  // bytes and gets 768. The libvips call below expects rows without gaps, hence the second, packed
  // buffer.
  const int stride = (width * 3 + 63) / 64 * 64;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  if (sws_scale(scale.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) != height) {
    return Refused(DecodeStatus::kUnreadable, "the video frame could not be converted");
  }
  const auto row = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> packed(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(packed.data() + row * static_cast<std::size_t>(y), rgb.data() + static_cast<std::size_t>(stride) * y,
                row);
  }
  VipsHandle<VipsImage> image(
      vips_image_new_from_memory_copy(packed.data(), packed.size(), width, height, 3, VIPS_FORMAT_UCHAR));
  if (!image) return Refused(DecodeStatus::kUnreadable, TakeVipsError("the video frame could not be converted"));
  // Raw samples say nothing about their colour space, so it is set by hand.
  image->Type = VIPS_INTERPRETATION_sRGB;
  // Rotating comes after scaling, on the small picture; a quarter turn swaps the sides but leaves
  // the longest edge as it was. StreamRotation gives only 0, 90, 180 or 270, so the last case of
  // the choice is 270.
  if (rotation != 0) {
    VipsImage* rotated = nullptr;
    const VipsAngle angle = rotation == 90 ? VIPS_ANGLE_D90 : rotation == 180 ? VIPS_ANGLE_D180 : VIPS_ANGLE_D270;
    if (vips_rot(image.get(), &rotated, angle, nullptr) != 0) {
      return Refused(DecodeStatus::kUnreadable, TakeVipsError("the video frame could not be rotated"));
    }
    image.reset(rotated);
  }
  return EncodeThumbnail(image.get(), format);
}

ThumbnailOutcome VideoThumbnail(const AvInput& input, int index, int longest_edge, ThumbnailFormat format) {
  AVFormatContext* context = input.context();
  AVStream* stream = context->streams[index];
  const std::int64_t width = stream->codecpar->width;
  const std::int64_t height = stream->codecpar->height;
  // Checked on the declared size, before a decoder allocates any pictures. The 64-bit operands
  // keep the product of two int sizes from overflowing.
  if (width * height > kPixelBudget) {
    return Refused(DecodeStatus::kUnreadable,
                   "video too large (" + std::to_string(width) + "\u00d7" + std::to_string(height) + ")");
  }
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) {
    return Refused(DecodeStatus::kUnreadable,
                   std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id) + " video");
  }
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) {
    return Refused(DecodeStatus::kUnreadable, "the video decoder could not be set up");
  }
  // One job, one thread: the worker's limits are per process.
  codec->thread_count = 1;
  if (const int failed = avcodec_open2(codec.get(), decoder, nullptr); failed < 0) {
    return Refused(DecodeStatus::kUnreadable, "video decoder: " + AvErrorText(failed));
  }
  // The target is in the stream's time base, and counts from the stream's own start, which need
  // not be 0. A duration of 60 s is 60000000 in AV_TIME_BASE units; a tenth of it is 540000 in a
  // time base of 1/90000. With an unknown duration the target stays at the start and nothing is
  // sought.
  std::int64_t target = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  if (context->duration > 0) {
    target += av_rescale_q(context->duration / 10, AV_TIME_BASE_Q, stream->time_base);
    // A file whose index is wrong may refuse the seek: decoding then goes on from where the demuxer stands.
    if (av_seek_frame(context, index, target, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(codec.get());
  }
  Frame frame = DecodeFrameNear(context, index, codec.get(), target);
  if (!frame) return Refused(DecodeStatus::kUnreadable, "no video frame could be decoded");
  AVRational aspect = av_guess_sample_aspect_ratio(context, stream, frame.get());
  return EncodeFrame(frame.get(), aspect, StreamRotation(stream), longest_edge, format);
}

}  // namespace

FactsOutcome AvFacts(const AvInput& input, int fd) {
  const AVFormatContext* context = input.context();
  const int video = input.VideoStream();
  const int audio = input.AudioStream();
  // Pictures attached to an audio file do not count as video here, see AvInput::VideoStream.
  if (video < 0 && audio < 0) return {DecodeStatus::kUnreadable, "no video or audio stream", {}};
  FactsOutcome outcome;
  Facts& facts = outcome.facts;
  // From microseconds to milliseconds: 2500000 becomes 2500.
  if (context->duration > 0) facts.duration_ms = av_rescale(context->duration, 1000, AV_TIME_BASE);
  if (context->bit_rate > 0) facts.bit_rate = context->bit_rate;
  if (video >= 0) {
    const AVStream* stream = context->streams[video];
    facts.video_codec = avcodec_get_name(stream->codecpar->codec_id);
    if (stream->codecpar->width > 0 && stream->codecpar->height > 0) {
      // Reports the size as shown: 1920×1080 with a rotation of 90 or 270 becomes 1080×1920.
      const bool turned = StreamRotation(stream) % 180 != 0;
      facts.width = turned ? stream->codecpar->height : stream->codecpar->width;
      facts.height = turned ? stream->codecpar->width : stream->codecpar->height;
    }
    facts.frame_rate = FrameRate(stream);
  }
  if (audio >= 0) facts.audio_codec = avcodec_get_name(context->streams[audio]->codecpar->codec_id);
  // Must run before FillTags: it overwrites what it finds, while FillTags only fills the gaps it
  // leaves.
  if (video < 0) ReadAudioTags(fd, facts);
  FillTags(context->metadata, facts);
  // Ogg keeps its comments on the stream.
  if (audio >= 0) FillTags(context->streams[audio]->metadata, facts);
  return outcome;
}

ThumbnailOutcome AvThumbnail(const AvInput& input, int longest_edge, ThumbnailFormat format) {
  if (const int video = input.VideoStream(); video >= 0) return VideoThumbnail(input, video, longest_edge, format);
  if (input.AudioStream() < 0) return Refused(DecodeStatus::kUnreadable, "no video or audio stream");
  const AVFormatContext* context = input.context();
  // The cover is a still image in its own stream, already read when the file was opened, so no
  // packet has to be read. Its bytes belong to the stream and are only lent to the image decoder.
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 && stream->attached_pic.size > 0) {
      return ImageBufferThumbnail(stream->attached_pic.data, static_cast<std::size_t>(stream->attached_pic.size),
                                  longest_edge, format);
    }
  }
  // Kept apart from kUnreadable: the file itself opened well, it just has no picture to show.
  return Refused(DecodeStatus::kUnsupported, "no cover art");
}

}  // namespace velk::media::decode
