// Real decoders inside a confined worker: the seccomp filter must leave them what they need to read a file they
// are handed (libvips thumbnails, libexiv2's EXIF, FFmpeg probing and decoding a frame).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <exiv2/exiv2.hpp>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "tests/platform/proc/test_worker.hpp"
#include "tests/support/case_name.hpp"

namespace velk::proc {
namespace {

using namespace std::chrono_literals;

// Job kinds sent by the cases below and used as keys in ExtraHandlers. Numbering continues from
// kFirstDecoderKind, so a new kind belongs at the end and needs its own handler registration.
enum DecoderKind : std::uint32_t {
  kThumbnail = testing::kFirstDecoderKind,  // arguments: the suffix to save as (".webp", ".jpg")
  kExifMake,
  kFirstFrame,
};

// Reads with pread at its own offset, so the result doesn't depend on where the descriptor's file
// position stands, nor does it move it. A read error ends the loop just as end of file does: the
// caller gets whatever was gathered so far.
std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// Code 0 means success. The handlers pass 1 together with an error text, which the test prints
// when its check of the code fails.
Reply Answer(std::string payload, std::uint8_t code = 0) {
  Reply reply;
  reply.code = code;
  reply.payload = std::move(payload);
  return reply;
}

// The payload is the size as text, a colon, then the encoded image. A 640x480 fixture fitted to a
// width of 128 gives "128x96:" and the file bytes.
Reply Thumbnail(WorkerJob& job) {
  VipsSource* source = vips_source_new_from_descriptor(job.file.get());
  VipsImage* thumbnail = nullptr;
  if (source == nullptr || vips_thumbnail_source(source, &thumbnail, 128, nullptr) != 0) {
    if (source != nullptr) g_object_unref(source);
    return Answer(vips_error_buffer(), 1);
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  // libvips evaluates lazily, so pixels may be decoded only during this write; a damaged file can
  // therefore fail here even though the thumbnail call succeeded. The result is checked after the
  // unrefs so that both paths release the objects.
  const int saved = vips_image_write_to_buffer(thumbnail, job.arguments.c_str(), &buffer, &length, nullptr);
  const std::string size = std::to_string(thumbnail->Xsize) + "x" + std::to_string(thumbnail->Ysize) + ":";
  g_object_unref(thumbnail);
  g_object_unref(source);
  if (saved != 0) return Answer(vips_error_buffer(), 1);
  // The length is given explicitly because encoded images contain zero bytes, which would cut a C
  // string short.
  std::string out = size + std::string(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return Answer(out);
}

Reply ExifMake(WorkerJob& job) {
  const std::string bytes = ReadAll(job.file.get());
  // Exiv2 reports unreadable or unknown formats by throwing; the catch turns that into a reply
  // with code 1.
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), bytes.size());
    image->readMetadata();
    const auto found = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"));
    if (found == image->exifData().end()) return Answer("no make", 1);
    return Answer(found->toString());
  } catch (const Exiv2::Error& e) {
    return Answer(e.what(), 1);
  }
}

// State shared by ReadPacket and Seek through the opaque pointer. The position lives here rather
// than in the descriptor, and the descriptor is borrowed from the job, not closed here.
struct Input {
  int fd;
  off_t at = 0;
};

int ReadPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* input = static_cast<Input*>(opaque);
  const ssize_t got = ::pread(input->fd, buffer, static_cast<std::size_t>(size), input->at);
  // FFmpeg expects AVERROR_EOF at the end of the data, not 0. Read errors are reported the same
  // way.
  if (got <= 0) return AVERROR_EOF;
  input->at += got;
  return static_cast<int>(got);
}

std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
  auto* input = static_cast<Input*>(opaque);
  // A size query, which must leave the logical position alone. The lseek does move the
  // descriptor's own offset, but ReadPacket uses pread at input->at and is unaffected.
  if (whence == AVSEEK_SIZE) return ::lseek(input->fd, 0, SEEK_END);
  if (whence == SEEK_CUR) offset += input->at;
  // For example, offset -10 in a file of 1000 bytes gives position 990. With SEEK_SET the offset
  // is used as it came.
  if (whence == SEEK_END) offset += ::lseek(input->fd, 0, SEEK_END);
  input->at = offset;
  return offset;
}

// Code starts at 1 and becomes 0 only once a frame is decoded; until then the payload names the
// stage that failed. On success it is the codec name and frame size, such as "rawvideo 64x48".
Reply FirstFrame(WorkerJob& job) {
  Input input{job.file.get()};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(65536));
  AVIOContext* io = avio_alloc_context(buffer, 65536, 0, &input, ReadPacket, nullptr, Seek);
  AVFormatContext* format = avformat_alloc_context();
  // Setting pb before opening makes libavformat read through the callbacks, which is why no file
  // name is passed below.
  format->pb = io;
  std::string out;
  std::uint8_t code = 1;
  AVCodecContext* decoder = nullptr;
  // On failure this call frees the context and nulls the pointer, so the common cleanup at the end
  // is still correct.
  if (avformat_open_input(&format, nullptr, nullptr, nullptr) != 0) {
    out = "cannot open";
  } else if (avformat_find_stream_info(format, nullptr) < 0) {
    out = "no stream info";
  } else {
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr) {
      out = "no video stream";
    } else {
      decoder = avcodec_alloc_context3(codec);
      avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
      AVPacket* packet = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      out = "no frame";
      if (avcodec_open2(decoder, codec, nullptr) == 0) {
        while (av_read_frame(format, packet) >= 0) {
          const bool ours = packet->stream_index == stream && avcodec_send_packet(decoder, packet) == 0;
          // Every packet read holds a reference that must be dropped before the next read,
          // including those of other streams.
          av_packet_unref(packet);
          // A decoder may need several packets before it yields a frame; a nonzero result just
          // moves on to the next packet.
          if (ours && avcodec_receive_frame(decoder, frame) == 0) {
            out = std::string(codec->name) + " " + std::to_string(frame->width) + "x" + std::to_string(frame->height);
            code = 0;
            break;
          }
        }
      }
      av_frame_free(&frame);
      av_packet_free(&packet);
    }
  }
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  // Closing the format leaves custom I/O to its owner. The buffer is freed through io because
  // libavformat may have replaced the one allocated above.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return Answer(out, code);
}

// Set up before the worker confines itself, as the real worker does.
const bool kRegistered = [] {
  testing::Preparations().push_back([] {
    VIPS_INIT("velk-test-worker");
    vips_concurrency_set(1);
    Exiv2::XmpParser::initialize();
    av_log_set_level(AV_LOG_QUIET);
  });
  // The handlers are registered during static initialisation, whereas the preparation above is
  // only stored then, to be run later.
  testing::ExtraHandlers()[kThumbnail] = Thumbnail;
  testing::ExtraHandlers()[kExifMake] = ExifMake;
  testing::ExtraHandlers()[kFirstFrame] = FirstFrame;
  return true;
}();

// Fixtures made here, outside the worker, with the same libraries.
class Fixtures {
 public:
  Fixtures() {
    if (VIPS_INIT("velk-test") != 0) ADD_FAILURE() << vips_error_buffer();
    // mkdtemp overwrites the X's in place, so the name must be a writable array.
    char name[] = "/tmp/velk-decoders-XXXXXX";
    dir_ = ::mkdtemp(name);
    VipsImage* noise = nullptr;
    VipsImage* image = nullptr;
    // Noise, so that the encoders have something to encode.
    vips_gaussnoise(&noise, 640, 480, "mean", 128.0, "sigma", 40.0, nullptr);
    // The same one-band noise three times makes a three-band, grey-looking image.
    VipsImage* bands[3] = {noise, noise, noise};
    VipsImage* joined = nullptr;
    vips_bandjoin(bands, &joined, 3, nullptr);
    vips_cast_uchar(joined, &image, nullptr);
    // libvips writes this field into the EXIF block when saving; ExifMake reads it back from the
    // JPEG as Exif.Image.Make.
    vips_image_set_string(image, "exif-ifd0-Make", "VelkCam");
    for (const char* suffix : {".jpg", ".png", ".webp"}) {
      if (vips_image_write_to_file(image, Path(suffix).c_str(), nullptr) != 0) ADD_FAILURE() << vips_error_buffer();
    }
    g_object_unref(image);
    g_object_unref(joined);
    g_object_unref(noise);
    WriteY4m();
  }
  ~Fixtures() {
    // rmdir only removes an empty directory, so any fixture added to the constructor must be
    // listed here too.
    for (const char* suffix : {".jpg", ".png", ".webp", ".y4m"}) ::unlink(Path(suffix).c_str());
    ::rmdir(dir_.c_str());
  }

  std::string Path(std::string_view suffix) const { return dir_ + "/fixture" + std::string(suffix); }

 private:
  // Raw video in YUV4MPEG2: three 64×48 frames, written by hand.
  void WriteY4m() const {
    std::string bytes = "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    for (int frame = 0; frame < 3; ++frame) {
      bytes += "FRAME\n";
      // A 4:2:0 frame has 64*48 = 3072 luma bytes and two chroma planes of 768, 4608 in all. The
      // shift of 7 makes frames differ: they start with 0, 7 and 14.
      for (int i = 0; i < 64 * 48 * 3 / 2; ++i) bytes.push_back(static_cast<char>((i + frame * 7) & 0xFF));
    }
    const int fd = ::open(Path(".y4m").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  std::string dir_;
};

struct DecoderCase {
  std::string name;
  std::uint32_t kind;
  std::string fixture;   // suffix of the fixture file
  std::string argument;  // for thumbnails, the suffix to save as
  std::string expected;  // the reply's payload, or its start for thumbnails
};

std::ostream& operator<<(std::ostream& out, const DecoderCase& c) { return out << c.name; }

// Fixtures and the pool are built once and shared by all cases, hence the static members.
class ConfinedDecoder : public ::testing::TestWithParam<DecoderCase> {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new Fixtures;
    PoolOptions options = testing::TestPoolOptions(2);
    options.job_time_limit = 20s;
    options.job_cpu_seconds = 10;
    pool_ = new WorkerPool(options);
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete fixtures_;
  }
  static Fixtures* fixtures_;
  static WorkerPool* pool_;
};

Fixtures* ConfinedDecoder::fixtures_ = nullptr;
WorkerPool* ConfinedDecoder::pool_ = nullptr;

TEST_P(ConfinedDecoder, ReadsTheFileItIsHanded) {
  const DecoderCase& c = GetParam();
  const int fd = ::open(fixtures_->Path(c.fixture).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Outcome outcome = pool_->Run(Job{c.kind, c.argument, fd});
  ::close(fd);
  ASSERT_TRUE(outcome.ok()) << outcome.failure->reason;
  ASSERT_EQ(outcome.reply.code, 0) << outcome.reply.payload;
  if (c.kind != kThumbnail) {
    EXPECT_EQ(outcome.reply.payload, c.expected);
    return;
  }
  // Only the start is compared, since the encoded bytes vary. It covers the size and the signature
  // of the requested format: RIFF for WebP, FF D8 FF for JPEG. The first colon ends the size, even
  // if the image bytes contain others.
  ASSERT_EQ(outcome.reply.payload.substr(0, c.expected.size()), c.expected);
  // The thumbnail decodes, here, to the size the worker reported.
  const std::string image = outcome.reply.payload.substr(outcome.reply.payload.find(':') + 1);
  // libvips doesn't copy this buffer, so the string must outlive the image made from it.
  VipsImage* back = vips_image_new_from_buffer(image.data(), image.size(), "", nullptr);
  ASSERT_NE(back, nullptr) << vips_error_buffer();
  EXPECT_EQ(back->Xsize, 128);
  EXPECT_EQ(back->Ysize, 96);
  g_object_unref(back);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerPool, ConfinedDecoder,
    ::testing::Values(DecoderCase{"jpeg_thumbnail_as_webp", kThumbnail, ".jpg", ".webp", "128x96:RIFF"},
                      DecoderCase{"png_thumbnail_as_jpeg", kThumbnail, ".png", ".jpg", "128x96:\xFF\xD8\xFF"},
                      DecoderCase{"webp_thumbnail_as_webp", kThumbnail, ".webp", ".webp", "128x96:RIFF"},
                      DecoderCase{"jpeg_exif", kExifMake, ".jpg", "", "VelkCam"},
                      DecoderCase{"raw_video_frame", kFirstFrame, ".y4m", "", "rawvideo 64x48"}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::proc
