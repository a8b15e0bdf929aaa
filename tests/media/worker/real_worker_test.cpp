// The real decoders in the real worker (RunMediaWorker: prepared, then confined by the seccomp filter), driven
// through WorkerDecoder as the service drives them: every kind of file the decoders read, and the bad inputs, each
// with its outcome, the pool serving on after each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "media/decode/warm_up.hpp"
#include "media/worker/worker_main.hpp"
#include "media/worker_decoder.hpp"
#include "platform/proc/spawn.hpp"
#include "tests/media/decode/fixtures.hpp"
#include "tests/support/case_name.hpp"

// LeakSanitizer looks this hook up by its plain C name, hence extern "C". A leak whose stack
// passes through libfontconfig.so is left out of its report, so it does not fail the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velk::media {
namespace {

// The suite puts this flag in the workers' arguments and main tests for it. Both must use the same
// constant: a spawned copy that did not know the flag would run the tests instead of serving jobs.
constexpr std::string_view kWorkerFlag = "--real-media-worker";

using testing::Decode;
using testing::EncodedPicture;
using testing::MemoryFile;

// The pool is shared by the tests of a suite, so a worker harmed by one test would show in the
// next. GoogleTest runs the suite set-up once for this fixture and once for each fixture derived
// from it, so decoder_ is made and deleted anew for each suite.
class RealWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test process sets up libvips for itself, apart from the workers. FAIL returns from the
    // set-up at once, before a decoder is made.
    if (VIPS_INIT("velk-real-worker-test") != 0) FAIL() << vips_error_buffer();
    WorkerDecoderOptions options;
    options.workers = 2;
    options.arguments = {std::string(kWorkerFlag)};
    decoder_ = new WorkerDecoder(options);
  }
  static void TearDownTestSuite() { delete decoder_; }
  static WorkerDecoder* decoder_;
};

WorkerDecoder* RealWorker::decoder_ = nullptr;

TEST_F(RealWorker, ReadsAPhotosFactsAndMakesItsThumbnails) {
  // Orientation 6 means the picture is shown after a quarter turn, so the 600 by 400 pixels stored
  // here must be reported as 400 by 600 below.
  auto fd = MemoryFile(testing::WithExif(EncodedPicture(600, 400, ".jpg"), {.orientation = 6,
                                                                            .date_time_original = "2026:07:14 09:30:05",
                                                                            .offset_time_original = "+02:00",
                                                                            .make = "VelkCam",
                                                                            .model = "Model 7"}));
  const FactsOutcome facts = decoder_->ReadFacts(fd.get(), 1);
  ASSERT_EQ(facts.status, DecodeStatus::kDone) << facts.reason;
  EXPECT_EQ(facts.facts.width, 400);
  EXPECT_EQ(facts.facts.height, 600);
  EXPECT_EQ(facts.facts.orientation, 6);
  // The EXIF date has colons between its parts and keeps the offset in a tag of its own; the fact
  // joins the two into one ISO 8601 time.
  EXPECT_EQ(facts.facts.taken_at, "2026-07-14T09:30:05+02:00");
  EXPECT_EQ(facts.facts.camera_make, "VelkCam");
  EXPECT_EQ(facts.facts.camera_model, "Model 7");
  for (ThumbnailFormat format : {ThumbnailFormat::kWebp, ThumbnailFormat::kJpeg}) {
    const ThumbnailOutcome thumbnail = decoder_->MakeThumbnail(fd.get(), 1, 256, format);
    ASSERT_EQ(thumbnail.status, DecodeStatus::kDone) << thumbnail.reason;
    const testing::Decoded decoded = Decode(thumbnail.image);
    // The loader is found from the bytes themselves, so this shows the format really written and
    // not just the one asked for.
    EXPECT_EQ(decoded.loader, format == ThumbnailFormat::kWebp ? "webpload_buffer" : "jpegload_buffer");
    // The upright picture is 400 by 600, so the longest edge asked for, 256, is its height. The
    // width would be 256 * 400 / 600 = 170.67, which has to be rounded; the check is therefore
    // that the reply and the image agree on it.
    EXPECT_EQ(decoded.height, 256);
    EXPECT_EQ(thumbnail.width, decoded.width);
  }
}

// The bytes come from a function because the parameters are built before the suite set-up runs.
// Calling it inside the test puts the encoding after VIPS_INIT.
struct PictureCase {
  std::string name;
  std::function<std::string()> bytes;
  std::int64_t file_type;
  int longest_edge;
  int width;  // of the thumbnail
  int height;
};

// GoogleTest prints a parameter with this operator, so a failure shows the case's name and not a
// dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const PictureCase& c) { return out << c.name; }

class RealWorkerPicture : public RealWorker, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(RealWorkerPicture, BecomesAThumbnail) {
  const PictureCase& c = GetParam();
  auto fd = MemoryFile(c.bytes());
  const ThumbnailOutcome thumbnail =
      decoder_->MakeThumbnail(fd.get(), c.file_type, c.longest_edge, ThumbnailFormat::kWebp);
  ASSERT_EQ(thumbnail.status, DecodeStatus::kDone) << thumbnail.reason;
  const testing::Decoded decoded = Decode(thumbnail.image);
  EXPECT_EQ(decoded.width, c.width);
  EXPECT_EQ(decoded.height, c.height);
}

// The expected sizes keep the proportions: 512 by 300 at 128 gives 300 * 128 / 512 = 75, and 612
// by 792 at 256 gives 612 * 256 / 792 = 197.8, rounded to 198. The 64 by 64 GIF at 128 stays as it
// is, since a small picture is not enlarged.
INSTANTIATE_TEST_SUITE_P(
    RealWorker, RealWorkerPicture,
    ::testing::Values(PictureCase{"png", [] { return EncodedPicture(512, 300, ".png"); }, 1, 128, 128, 75},
                      PictureCase{"webp", [] { return EncodedPicture(300, 512, ".webp"); }, 1, 256, 150, 256},
                      PictureCase{"gif", [] { return EncodedPicture(64, 64, ".gif"); }, 1, 128, 64, 64},
                      PictureCase{"pdf_first_page", [] { return decode::OnePagePdf(612, 792, "velk"); }, 0, 256, 198,
                                  256}),
    velk::testing::CaseName());

TEST_F(RealWorker, ReadsAVideoAndASong) {
  testing::TempDir dir;
  const auto clip = dir.path() / "clip.webm";
  testing::WriteVideo(clip, "libvpx", 320, 240, 20, 10);
  auto video = MemoryFile(testing::ReadWhole(clip));
  const FactsOutcome facts = decoder_->ReadFacts(video.get(), 2);
  ASSERT_EQ(facts.status, DecodeStatus::kDone) << facts.reason;
  EXPECT_EQ(facts.facts.video_codec, "vp8");
  EXPECT_EQ(facts.facts.width, 320);
  // This has to be an ASSERT: the next line dereferences the optional.
  ASSERT_TRUE(facts.facts.frame_rate.has_value());
  EXPECT_NEAR(*facts.facts.frame_rate, 10.0, 0.01);
  const ThumbnailOutcome frame = decoder_->MakeThumbnail(video.get(), 2, 128, ThumbnailFormat::kWebp);
  ASSERT_EQ(frame.status, DecodeStatus::kDone) << frame.reason;
  // The clip is 320 by 240, so its width is the longest edge and is brought down to 128.
  EXPECT_EQ(Decode(frame.image).width, 128);

  const auto song = dir.path() / "song.mp3";
  testing::WriteMp3(song);
  testing::TagMp3(song, EncodedPicture(64, 48, ".jpg"));
  auto audio = MemoryFile(testing::ReadWhole(song));
  const FactsOutcome tags = decoder_->ReadFacts(audio.get(), 3);
  ASSERT_EQ(tags.status, DecodeStatus::kDone) << tags.reason;
  EXPECT_EQ(tags.facts.audio_codec, "mp3");
  EXPECT_EQ(tags.facts.title, "Überfahrt");
  EXPECT_EQ(tags.facts.artist, "The Fixtures");
  EXPECT_EQ(tags.facts.track, 7);
  const ThumbnailOutcome cover = decoder_->MakeThumbnail(audio.get(), 3, 256, ThumbnailFormat::kJpeg);
  ASSERT_EQ(cover.status, DecodeStatus::kDone) << cover.reason;
  // The thumbnail comes from the cover put in the tag, 64 by 48. It is smaller than the 256 asked
  // for and keeps its width.
  EXPECT_EQ(Decode(cover.image).width, 64);
}

// Facts and thumbnail have an outcome each because the two jobs can end differently on the same
// bytes, as they do for png_bomb.
struct BadCase {
  std::string name;
  std::function<std::string()> bytes;
  std::int64_t file_type;
  DecodeStatus facts;
  DecodeStatus thumbnail;
};

std::ostream& operator<<(std::ostream& out, const BadCase& c) { return out << c.name; }

class RealWorkerBadInput : public RealWorker, public ::testing::WithParamInterface<BadCase> {};

// Each gives its outcome, never a worker failure; and the next photo is served as ever.
TEST_P(RealWorkerBadInput, GivesItsOutcomeAndTheWorkersServeOn) {
  const BadCase& c = GetParam();
  auto fd = MemoryFile(c.bytes());
  const FactsOutcome facts = decoder_->ReadFacts(fd.get(), c.file_type);
  EXPECT_EQ(facts.status, c.facts) << facts.reason;
  const ThumbnailOutcome thumbnail = decoder_->MakeThumbnail(fd.get(), c.file_type, 256, ThumbnailFormat::kWebp);
  EXPECT_EQ(thumbnail.status, c.thumbnail) << thumbnail.reason;
  if (c.thumbnail != DecodeStatus::kDone) {
    EXPECT_FALSE(thumbnail.reason.empty());
  }
  // A good photo is sent through the same pool after the bad file, so a pool left broken or stuck
  // by it fails in this very case.
  auto photo = MemoryFile(EncodedPicture(64, 48, ".jpg"));
  EXPECT_EQ(decoder_->MakeThumbnail(photo.get(), 1, 128, ThumbnailFormat::kWebp).status, DecodeStatus::kDone);
}

// Changes every seventh byte from `from` on and leaves what comes before intact: with 200, bytes
// 200, 207, 214 and so on. XOR with a value other than zero changes each byte it touches. A `from`
// past the end returns the bytes unchanged.
std::string Garbled(std::string bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  return bytes;
}

std::string Webm() {
  testing::TempDir dir;
  const auto clip = dir.path() / "clip.webm";
  testing::WriteVideo(clip, "libvpx", 160, 120, 10, 10);
  // The clip is read into the returned string before `dir` goes out of scope, so the bytes do not
  // depend on the directory.
  return testing::ReadWhole(clip);
}

// The workers get a descriptor and a file type but no name, so the text is told from a picture by
// its contents. The PNG claims 100000 by 100000, ten thousand million pixels: its size can still
// be read as a fact, while the thumbnail is refused. 65535 is the largest edge a JPEG header can
// hold.
INSTANTIATE_TEST_SUITE_P(
    RealWorker, RealWorkerBadInput,
    ::testing::Values(BadCase{"zero_bytes", [] { return std::string(); }, 1, DecodeStatus::kUnreadable,
                              DecodeStatus::kUnreadable},
                      BadCase{"text_named_jpg", [] { return std::string("just some notes, not a picture\n"); }, 1,
                              DecodeStatus::kUnsupported, DecodeStatus::kUnsupported},
                      BadCase{"png_bomb", [] { return testing::PngClaiming(100000, 100000); }, 1, DecodeStatus::kDone,
                              DecodeStatus::kUnreadable},
                      BadCase{"jpeg_claiming_65535_square",
                              [] { return testing::JpegClaiming(testing::NoisyJpeg(64, 64), 65535, 65535); }, 1,
                              DecodeStatus::kUnreadable, DecodeStatus::kUnreadable},
                      BadCase{"jpeg_cut_in_its_header", [] { return testing::NoisyJpeg(200, 100).substr(0, 120); }, 1,
                              DecodeStatus::kUnreadable, DecodeStatus::kUnreadable},
                      BadCase{"video_with_a_garbled_body", [] { return Garbled(Webm(), 200); }, 2,
                              DecodeStatus::kUnreadable, DecodeStatus::kUnreadable}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::media

int main(int argc, char** argv) {
  // This comes before GoogleTest is initialised, so a worker never runs a test. _exit ends it with
  // the worker's own result and skips the exit handlers and static destructors of the test
  // program.
  if (argc >= 2 && argv[1] == velk::media::kWorkerFlag) ::_exit(velk::media::RunMediaWorker(velk::proc::kJobSocketFd));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
