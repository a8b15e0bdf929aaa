#pragma once

// Media files made by the tests themselves: small pictures encoded by libvips, EXIF written by Exiv2, a few frames
// of video and a second of audio encoded by FFmpeg's libraries, tags written by TagLib, and hand-made broken files.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velk::media::testing {

/// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// A regular file in memory holding `bytes`.
inline Fd MemoryFile(const std::string& bytes) {
  Fd fd(::memfd_create("fixture", MFD_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

/// A scratch directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/velk-decode-test.XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// A `width`×`height` sRGB picture whose left half is white and right half black, so that a turn shows.
inline std::string EncodedPicture(int width, int height, const char* suffix) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t value = x < width / 2 ? 255 : 0;
      for (int band = 0; band < 3; ++band) pixels[(static_cast<std::size_t>(y) * width + x) * 3 + band] = value;
    }
  }
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr), 0) << vips_error_buffer();
  g_object_unref(image);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

/// A picture of noise, which compresses badly: its scans fill most of the file.
inline std::string NoisyJpeg(int width, int height) {
  VipsImage* noise = nullptr;
  EXPECT_EQ(vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 60.0, nullptr), 0);
  VipsImage* bytes = nullptr;
  EXPECT_EQ(vips_cast_uchar(noise, &bytes, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(bytes, ".jpg", &buffer, &length, "Q", 95, nullptr), 0);
  g_object_unref(bytes);
  g_object_unref(noise);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

struct ExifFields {
  int orientation = 1;
  std::string date_time_original;  ///< "YYYY:MM:DD HH:MM:SS", empty for none
  std::string offset_time_original;
  std::string make;
  std::string model;
};

/// `jpeg` with these EXIF fields written by Exiv2.
inline std::string WithExif(const std::string& jpeg, const ExifFields& fields) {
  auto image =
      Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()), static_cast<long>(jpeg.size()));
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(fields.orientation);
  if (!fields.make.empty()) exif["Exif.Image.Make"] = fields.make;
  if (!fields.model.empty()) exif["Exif.Image.Model"] = fields.model;
  if (!fields.date_time_original.empty()) {
    exif["Exif.Photo.DateTimeOriginal"] = fields.date_time_original;
  }
  if (!fields.offset_time_original.empty()) {
    Exiv2::AsciiValue offset(fields.offset_time_original);
    exif.add(Exiv2::ExifKey(0x9011, "Photo"), &offset);
  }
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
  return std::string(reinterpret_cast<const char*>(data.pData_), static_cast<std::size_t>(data.size_));
}

inline std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string BigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

inline std::string PngChunk(const std::string& type, const std::string& data) {
  return BigEndian32(static_cast<std::uint32_t>(data.size())) + type + data + BigEndian32(Crc32(type + data));
}

/// A PNG whose header claims `width`×`height` pixels (8-bit grey unless told) over an image stream of a few bytes.
inline std::string PngClaiming(std::uint32_t width, std::uint32_t height, char bit_depth = 8, char colour_type = 0,
                               char interlace = 0) {
  const std::string header =
      BigEndian32(width) + BigEndian32(height) + bit_depth + colour_type + std::string("\x00\x00", 2) + interlace;
  // zlib: one stored block holding a single filter byte, then its Adler-32.
  const std::string idat("\x78\x01\x01\x01\x00\xfe\xff\x00\x00\x01\x00\x01", 12);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

/// `png` with the CRC of its first IDAT chunk wrong.
inline std::string WithIdatCrcError(std::string png) {
  const std::size_t type = png.find("IDAT");
  EXPECT_NE(type, std::string::npos);
  const auto length = static_cast<std::size_t>(static_cast<unsigned char>(png[type - 4])) << 24 |
                      static_cast<std::size_t>(static_cast<unsigned char>(png[type - 3])) << 16 |
                      static_cast<std::size_t>(static_cast<unsigned char>(png[type - 2])) << 8 |
                      static_cast<std::size_t>(static_cast<unsigned char>(png[type - 1]));
  png[type + 4 + length] = static_cast<char>(png[type + 4 + length] ^ 0x5a);
  return png;
}

/// `jpeg` with its frame header claiming `width`×`height`.
inline std::string JpegClaiming(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  std::size_t sof = std::string::npos;
  for (const char* marker : {"\xff\xc0", "\xff\xc2"}) {
    sof = std::min(sof, jpeg.find(marker, 2));
  }
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xff);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

/// The luma of a frame's top and bottom halves.
struct Shade {
  int top;
  int bottom;
};

/// Encodes `frames` frames of `width`×`height` video at `rate` frames per second with `codec_name` into `path`
/// (its container from the name), frame `i` shaded as `shade(i)` says (by default bright on top, dark below), to be
/// shown turned `rotation_clockwise` degrees.
inline void WriteVideo(
    const std::filesystem::path& path, const char* codec_name, int width, int height, int frames, int rate,
    const std::function<Shade(int)>& shade =
        [](int) {
          return Shade{235, 16};
        },
    int rotation_clockwise = 0) {
  AVFormatContext* format = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, nullptr, path.c_str()), 0);
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
  ASSERT_NE(codec, nullptr) << codec_name << " encoder missing";
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = AVRational{1, rate};
  encoder->framerate = AVRational{rate, 1};
  encoder->bit_rate = 400000;
  encoder->gop_size = 5;
  if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_GE(avcodec_open2(encoder, codec, nullptr), 0);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  if (rotation_clockwise != 0) {
    // As a phone records a portrait video: the frames stay landscape, the display matrix turns them.
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9));
    av_display_rotation_set(matrix, rotation_clockwise);
  }
  ASSERT_GE(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(format, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(encoder, packet) == 0) {
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  for (int i = 0; i <= frames; ++i) {
    if (i == frames) {
      avcodec_send_frame(encoder, nullptr);
    } else {
      av_frame_make_writable(frame);
      const Shade shading = shade(i);
      for (int y = 0; y < height; ++y) {
        std::memset(frame->data[0] + y * frame->linesize[0], y < height / 2 ? shading.top : shading.bottom, width);
      }
      for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < height / 2; ++y)
          std::memset(frame->data[plane] + y * frame->linesize[plane], 128, width / 2);
      }
      frame->pts = i;
      avcodec_send_frame(encoder, frame);
    }
    drain();
  }
  av_write_trailer(format);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  avio_closep(&format->pb);
  avformat_free_context(format);
}

/// Encodes one second of a 440 Hz mono tone with `codec_name` (taking 16-bit samples as `sample_format`) at
/// `sample_rate` into `path`, in the container `container`.
inline void WriteAudio(const std::filesystem::path& path, const char* container, const char* codec_name,
                       AVSampleFormat sample_format, int sample_rate) {
  AVFormatContext* format = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, container, path.c_str()), 0);
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
  ASSERT_NE(codec, nullptr) << codec_name << " encoder missing";
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->sample_rate = sample_rate;
  encoder->sample_fmt = sample_format;
  av_channel_layout_default(&encoder->ch_layout, 1);
  encoder->bit_rate = 64000;
  encoder->time_base = AVRational{1, sample_rate};
  ASSERT_GE(avcodec_open2(encoder, codec, nullptr), 0);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  ASSERT_GE(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(format, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = encoder->sample_fmt;
  frame->nb_samples = encoder->frame_size > 0 ? encoder->frame_size : 1024;
  frame->sample_rate = encoder->sample_rate;
  av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(encoder, packet) == 0) {
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  std::int64_t sample = 0;
  while (sample < sample_rate) {
    av_frame_make_writable(frame);
    auto* samples = reinterpret_cast<std::int16_t*>(frame->data[0]);
    for (int i = 0; i < frame->nb_samples; ++i, ++sample) {
      samples[i] =
          static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(sample) / sample_rate));
    }
    frame->pts = sample - frame->nb_samples;
    avcodec_send_frame(encoder, frame);
    drain();
  }
  avcodec_send_frame(encoder, nullptr);
  drain();
  av_write_trailer(format);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  avio_closep(&format->pb);
  avformat_free_context(format);
}

/// One second of a tone as MP3.
inline void WriteMp3(const std::filesystem::path& path) {
  WriteAudio(path, "mp3", "libmp3lame", AV_SAMPLE_FMT_S16P, 44100);
}

/// Writes the common tags into the audio file at `path`, whatever its format (TagLib tells by its name).
inline void TagAudio(const std::filesystem::path& path) {
  TagLib::FileRef file(path.c_str());
  ASSERT_FALSE(file.isNull()) << path;
  file.tag()->setTitle(TagLib::String("Überfahrt", TagLib::String::UTF8));
  file.tag()->setArtist("The Fixtures");
  file.tag()->setAlbum("Made in a Test");
  file.tag()->setTrack(7);
  ASSERT_TRUE(file.save()) << path;
}

/// Writes ID3v2 tags into the MP3 at `path`, with `cover` (JPEG bytes) as its front cover when not empty.
inline void TagMp3(const std::filesystem::path& path, const std::string& cover) {
  TagLib::MPEG::File file(path.c_str());
  TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
  tag->setTitle(TagLib::String("Überfahrt", TagLib::String::UTF8));
  tag->setArtist("The Fixtures");
  tag->setAlbum("Made in a Test");
  tag->setTrack(7);
  if (!cover.empty()) {
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
    picture->setMimeType("image/jpeg");
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    picture->setPicture(TagLib::ByteVector(cover.data(), static_cast<unsigned int>(cover.size())));
    tag->addFrame(picture);
  }
  ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2));
}

/// What libvips reads back from an encoded thumbnail.
struct Decoded {
  std::string loader;
  int width = 0;
  int height = 0;
  double top_mean = 0;              ///< mean brightness of the top quarter
  double bottom_mean = 0;           ///< of the bottom quarter
  double left_mean = 0;             ///< of the left quarter
  double right_mean = 0;            ///< of the right quarter
  int orientation = 1;              ///< the EXIF orientation a viewer would apply (1: none)
  bool has_camera_or_date = false;  ///< the camera's make or model or a date kept in EXIF
  bool has_xmp = false;
};

inline double RegionMean(VipsImage* image, int left, int top, int width, int height) {
  VipsImage* region = nullptr;
  double mean = -1;
  if (vips_extract_area(image, &region, left, top, width, height, nullptr) == 0) {
    vips_avg(region, &mean, nullptr);
    g_object_unref(region);
  }
  return mean;
}

inline Decoded Decode(const std::string& encoded) {
  Decoded out;
  VipsImage* image = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr);
  if (image == nullptr) {
    ADD_FAILURE() << "the thumbnail does not decode: " << vips_error_buffer();
    vips_error_clear();
    return out;
  }
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) == 0) out.loader = loader;
  out.width = vips_image_get_width(image);
  out.height = vips_image_get_height(image);
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0) {
    vips_image_get_int(image, VIPS_META_ORIENTATION, &out.orientation);
  }
  gchar** fields = vips_image_get_fields(image);
  for (gchar** field = fields; *field != nullptr; ++field) {
    const std::string name = *field;
    if (name.rfind("exif-", 0) == 0 &&
        (name.find("Make") != std::string::npos || name.find("Model") != std::string::npos ||
         name.find("DateTime") != std::string::npos)) {
      out.has_camera_or_date = true;
    }
  }
  g_strfreev(fields);
  out.has_xmp = vips_image_get_typeof(image, VIPS_META_XMP_NAME) != 0;
  const int qw = std::max(out.width / 4, 1);
  const int qh = std::max(out.height / 4, 1);
  out.top_mean = RegionMean(image, 0, 0, out.width, qh);
  out.bottom_mean = RegionMean(image, 0, out.height - qh, out.width, qh);
  out.left_mean = RegionMean(image, 0, 0, qw, out.height);
  out.right_mean = RegionMean(image, out.width - qw, 0, qw, out.height);
  g_object_unref(image);
  return out;
}

}  // namespace velk::media::testing
