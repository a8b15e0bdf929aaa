/*
 * Runs DecodeFacts and DecodeThumbnail on pictures, PDFs, videos and audio made at run time, and
 * on damaged or oversized ones. A test builds the bytes with the fixtures, hands them over as a
 * descriptor and compares the facts, then often decodes the returned thumbnail again to check its
 * loader, size and the brightness of its halves. Both calls commonly share one descriptor, so
 * neither may depend on where the other left the file offset. The base fixture prepares the
 * decoders before a suite's first test, and the parameterised suites build on it.
 */
#include "media/decode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>

#include "media/decode/warm_up.hpp"
#include "tests/media/decode/fixtures.hpp"
#include "tests/support/case_name.hpp"

// Read by LeakSanitizer in the sanitized build: fontconfig, which poppler starts for the PDF cases, keeps its
// configuration for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velk::media {
namespace {

using testing::Decode;
using testing::EncodedPicture;
using testing::MemoryFile;

// The derived suites inherit SetUpTestSuite and gtest calls it once for each of them, so
// PrepareDecoders has to bear being called several times in one process.
class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareDecoders(); }
};

// Comparing words instead of enumerators makes a failed expectation print "unreadable" and not a
// bare number. The switch has no default, so the compiler can warn when a status is added and not
// named here.
std::string StatusName(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kDone:
      return "done";
    case DecodeStatus::kUnsupported:
      return "unsupported";
    case DecodeStatus::kUnreadable:
      return "unreadable";
    case DecodeStatus::kWorkerFailed:
      return "worker failed";
  }
  // Reached when the value is none of the enumerators; without it the function would end with no
  // return value.
  return "?";
}

// Stored lying on its side: 600×400 pixels with orientation 6, so it is 400×600 as shown. Tests
// that use it expect the second pair.
std::string Photo() {
  return testing::WithExif(EncodedPicture(600, 400, ".jpg"), {.orientation = 6,
                                                              .date_time_original = "2026:07:14 09:30:05",
                                                              .offset_time_original = "+02:00",
                                                              .make = "VelkCam",
                                                              .model = "Model 7"});
}

TEST_F(DecodeTest, PhotoFactsComeFromTheHeaderAndExifWithTheSidesSwappedForItsOrientation) {
  auto fd = MemoryFile(Photo());
  FactsOutcome outcome = DecodeFacts(fd.get(), 1);
  ASSERT_EQ(StatusName(outcome.status), "done") << outcome.reason;
  EXPECT_EQ(outcome.facts.width, 400);
  EXPECT_EQ(outcome.facts.height, 600);
  EXPECT_EQ(outcome.facts.orientation, 6);
  // The EXIF date and its separate offset are joined into one ISO 8601 string: the colons in the
  // date become hyphens, a T replaces the space and +02:00 goes on the end.
  EXPECT_EQ(outcome.facts.taken_at, "2026-07-14T09:30:05+02:00");
  EXPECT_EQ(outcome.facts.camera_make, "VelkCam");
  EXPECT_EQ(outcome.facts.camera_model, "Model 7");
  // What a still picture does not have stays unset, not zero or empty, so a caller can tell "none"
  // from a real value.
  EXPECT_FALSE(outcome.facts.duration_ms.has_value());
  EXPECT_FALSE(outcome.facts.video_codec.has_value());
}

TEST_F(DecodeTest, PhotoWithoutOffsetOrCameraGivesTheLocalDateAlone) {
  auto fd = MemoryFile(testing::WithExif(EncodedPicture(64, 32, ".jpg"), {.orientation = 1,
                                                                          .date_time_original = "2001:02:03 04:05:06",
                                                                          .offset_time_original = "",
                                                                          .make = "",
                                                                          .model = ""}));
  FactsOutcome outcome = DecodeFacts(fd.get(), 1);
  ASSERT_EQ(StatusName(outcome.status), "done") << outcome.reason;
  // Orientation 1 means already upright, so the sides stay as stored, unlike in the test above.
  EXPECT_EQ(outcome.facts.width, 64);
  EXPECT_EQ(outcome.facts.height, 32);
  EXPECT_EQ(outcome.facts.orientation, 1);
  // With no offset the zone is unknown: the date ends after the seconds, and neither a Z nor a
  // local offset may be made up.
  EXPECT_EQ(outcome.facts.taken_at, "2001-02-03T04:05:06");
  // The empty make and model given to WithExif have to come out as unset values, not as empty
  // strings.
  EXPECT_FALSE(outcome.facts.camera_make.has_value());
  EXPECT_FALSE(outcome.facts.camera_model.has_value());
}

TEST_F(DecodeTest, PhotoThumbnailIsTurnedUpright) {
  auto fd = MemoryFile(Photo());
  for (ThumbnailFormat format : {ThumbnailFormat::kWebp, ThumbnailFormat::kJpeg}) {
    ThumbnailOutcome outcome = DecodeThumbnail(fd.get(), 1, 256, format);
    ASSERT_EQ(StatusName(outcome.status), "done") << outcome.reason;
    testing::Decoded decoded = Decode(outcome.image);
    // libvips picks its loader from the bytes themselves, so the loader's name proves which format
    // was really written.
    EXPECT_EQ(decoded.loader, format == ThumbnailFormat::kWebp ? "webpload_buffer" : "jpegload_buffer");
    EXPECT_EQ(decoded.height, 256);
    // 400 × 256 / 600 is 170.67. The longer side must hit 256 exactly, while the shorter may round
    // either way.
    EXPECT_NEAR(decoded.width, 171, 1);
    // The size reported beside the image has to be that of the encoded pixels, after turning and
    // scaling.
    EXPECT_EQ(outcome.width, decoded.width);
    EXPECT_EQ(outcome.height, decoded.height);
    // Stored with its white half on the left; orientation 6 turns it a quarter clockwise: white on top.
    EXPECT_GT(decoded.top_mean, 200);
    // Bounds well apart from each other leave room for lossy compression and still fail when the
    // picture is turned the wrong way or not at all.
    EXPECT_LT(decoded.bottom_mean, 50);
    // Turned already: an orientation left in it would turn it again in a browser. Nor does it tell more than its
    // pixels (libvips writes a plain EXIF block of its own into every WebP).
    EXPECT_EQ(decoded.orientation, 1);
    EXPECT_FALSE(decoded.has_camera_or_date);
    EXPECT_FALSE(decoded.has_xmp);
  }
}

// libvips hands over the EXIF of WebP and PNG as of JPEG; TIFF keeps it in its own directories, read by Exiv2
// from the file's first bytes. libvips writes no EXIF into a TIFF: Exiv2 adds it to that one.
TEST_F(DecodeTest, ExifOfOtherContainersGivesTheSameFacts) {
  const std::string photo = Photo();
  // libvips does not copy this buffer and reads pixels from it as they are needed, so photo must
  // live until the image is released at the end of the test.
  VipsImage* image = vips_image_new_from_buffer(photo.data(), photo.size(), "", nullptr);
  ASSERT_NE(image, nullptr);
  for (const char* suffix : {".webp", ".png", ".tif"}) {
    void* buffer = nullptr;
    std::size_t length = 0;
    // Saving does not turn the picture: the pixels stay 600×400 and the orientation travels as
    // metadata, so DecodeFacts still has sides to swap. The buffer is allocated by libvips and
    // belongs to the caller, hence the copy into a string and the g_free.
    ASSERT_EQ(vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr), 0) << vips_error_buffer();
    std::string encoded(static_cast<const char*>(buffer), length);
    g_free(buffer);
    if (std::string_view(suffix) == ".tif") {
      // These values have to equal those in Photo(), since the expectations below are shared by
      // all three formats.
      encoded = testing::WithExif(encoded, {.orientation = 6,
                                            .date_time_original = "2026:07:14 09:30:05",
                                            .offset_time_original = "+02:00",
                                            .make = "VelkCam",
                                            .model = "Model 7"});
    }
    auto fd = MemoryFile(encoded);
    FactsOutcome outcome = DecodeFacts(fd.get(), 1);
    ASSERT_EQ(StatusName(outcome.status), "done") << suffix << ": " << outcome.reason;
    // The suffix is added to each message because the loop would otherwise not tell which
    // container failed.
    EXPECT_EQ(outcome.facts.width, 400) << suffix;
    EXPECT_EQ(outcome.facts.height, 600) << suffix;
    EXPECT_EQ(outcome.facts.orientation, 6) << suffix;
    EXPECT_EQ(outcome.facts.taken_at, "2026-07-14T09:30:05+02:00") << suffix;
    EXPECT_EQ(outcome.facts.camera_make, "VelkCam") << suffix;
    EXPECT_EQ(outcome.facts.camera_model, "Model 7") << suffix;
  }
  // Released after the last save, as every pass of the loop writes from this same image.
  g_object_unref(image);
}

// One picture, the edge asked for, and the sizes expected from both calls.
struct PictureCase {
  std::string name;
  // A function and not the bytes themselves: gtest builds the parameters while registering tests,
  // before SetUpTestSuite has prepared the decoders. The picture is encoded once the test body
  // runs.
  std::function<std::string()> bytes;
  // An upper bound for the longer side, whichever it is; a smaller picture keeps its size.
  int longest_edge;
  ThumbnailFormat format;
  std::int64_t facts_width;
  std::int64_t facts_height;
  int thumbnail_width;
  int thumbnail_height;
  std::string thumbnail_loader;
};

std::ostream& operator<<(std::ostream& out, const PictureCase& c) { return out << c.name; }

// DecodeTest is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PictureTest : public DecodeTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PictureTest, FactsAndThumbnail) {
  const PictureCase& c = GetParam();
  auto fd = MemoryFile(c.bytes());
  FactsOutcome facts = DecodeFacts(fd.get(), 1);
  ASSERT_EQ(StatusName(facts.status), "done") << facts.reason;
  EXPECT_EQ(facts.facts.width, c.facts_width);
  EXPECT_EQ(facts.facts.height, c.facts_height);
  // A picture without a date must not be given one from elsewhere.
  EXPECT_FALSE(facts.facts.taken_at.has_value());
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 1, c.longest_edge, c.format);
  ASSERT_EQ(StatusName(thumbnail.status), "done") << thumbnail.reason;
  testing::Decoded decoded = Decode(thumbnail.image);
  EXPECT_EQ(decoded.loader, c.thumbnail_loader);
  EXPECT_EQ(decoded.width, c.thumbnail_width);
  EXPECT_EQ(decoded.height, c.thumbnail_height);
  // Checked against the decoded pixels above and the reported numbers here, so the two cannot
  // drift apart unnoticed.
  EXPECT_EQ(thumbnail.width, c.thumbnail_width);
  EXPECT_EQ(thumbnail.height, c.thumbnail_height);
}

// The longer side becomes the edge and the other follows in proportion: 800×600 at 128 gives 600 ×
// 128 / 800 = 96, and the upright 90×120 at 60 gives 45×60. The PDF page gives 612 × 128 / 792 =
// 98.9, rounded to 99. The 300×200 PNG stays as it is, since 1024 is more than it has.
INSTANTIATE_TEST_SUITE_P(
    Formats, PictureTest,
    ::testing::Values(PictureCase{"png_never_enlarged", [] { return EncodedPicture(300, 200, ".png"); }, 1024,
                                  ThumbnailFormat::kWebp, 300, 200, 300, 200, "webpload_buffer"},
                      PictureCase{"webp_scaled_down", [] { return EncodedPicture(800, 600, ".webp"); }, 128,
                                  ThumbnailFormat::kWebp, 800, 600, 128, 96, "webpload_buffer"},
                      PictureCase{"jpeg_as_jpeg", [] { return EncodedPicture(800, 600, ".jpg"); }, 512,
                                  ThumbnailFormat::kJpeg, 800, 600, 512, 384, "jpegload_buffer"},
                      PictureCase{"avif", [] { return EncodedPicture(96, 64, ".avif"); }, 48, ThumbnailFormat::kJpeg,
                                  96, 64, 48, 32, "jpegload_buffer"},
                      PictureCase{"gif", [] { return EncodedPicture(90, 120, ".gif"); }, 60, ThumbnailFormat::kWebp, 90,
                                  120, 45, 60, "webpload_buffer"},
                      // Letter size in points; its first page rendered to the size asked for.
                      PictureCase{"pdf_first_page", [] { return decode::OnePagePdf(612, 792, "velk"); }, 128,
                                  ThumbnailFormat::kWebp, 612, 792, 99, 128, "webpload_buffer"}),
    velk::testing::CaseName());

// An input that is damaged, oversized or of the wrong kind, with the status expected from each
// call.
struct BadCase {
  std::string name;
  std::function<std::string()> bytes;
  // Handed to both calls alike. The two text cases pass 1 and 3 and are refused the same way, so
  // this value does not make text pass for a picture or a song.
  std::int64_t file_type;
  // Kept apart from the thumbnail's status because facts need just the header: png_bomb has
  // readable facts, while its pixels are refused.
  DecodeStatus facts_status;
  DecodeStatus thumbnail_status;
  std::string thumbnail_reason;  ///< found within the reason; empty when done
};

std::ostream& operator<<(std::ostream& out, const BadCase& c) { return out << c.name; }

class BadInputTest : public DecodeTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, RefusedWithAReasonOrThumbnailed) {
  const BadCase& c = GetParam();
  auto fd = MemoryFile(c.bytes());
  FactsOutcome facts = DecodeFacts(fd.get(), c.file_type);
  EXPECT_EQ(StatusName(facts.status), StatusName(c.facts_status)) << facts.reason;
  // A reason is present exactly when the status is not done; a done outcome with a leftover
  // message fails here too.
  EXPECT_EQ(facts.reason.empty(), facts.status == DecodeStatus::kDone) << facts.reason;
  // The reason has to stay on one line, even when its text comes from a library.
  EXPECT_EQ(facts.reason.find('\n'), std::string::npos);
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), c.file_type, 256, ThumbnailFormat::kWebp);
  EXPECT_EQ(StatusName(thumbnail.status), StatusName(c.thumbnail_status)) << thumbnail.reason;
  // An empty expectation is found at position 0 of any string, so cases without fixed wording,
  // such as pdf_cut_short, check the status alone.
  EXPECT_NE(thumbnail.reason.find(c.thumbnail_reason), std::string::npos) << thumbnail.reason;
  if (thumbnail.status == DecodeStatus::kDone) {
    testing::Decoded decoded = Decode(thumbnail.image);
    EXPECT_EQ(decoded.loader, "webpload_buffer");
    // Holds because each case that gives a thumbnail claims a side longer than 256, the smallest
    // being 512×300. A smaller picture added here would keep its own size and fail.
    EXPECT_EQ(std::max(decoded.width, decoded.height), 256);
  } else {
    // A refusal must not hand out a half-written image.
    EXPECT_TRUE(thumbnail.image.empty());
  }
}

// Well formed on purpose, so that its refusal cannot come from a parse error.
constexpr char kSvg[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><rect width="50" height="50"/></svg>)";

// The limit concerns what decoding has to hold, not the claimed size alone. The PNG of 10001×10000
// claims 100,010,000 pixels and is refused; the interlaced one has fewer, 81,000,000, but needs 8
// bytes for each of them at once. A baseline JPEG of 20000×20000 shrinks to 2500×2500 while
// loading and passes, whereas the progressive one of the same size is refused. Facts are still
// done for these, because they come from the header.
INSTANTIATE_TEST_SUITE_P(
    Files, BadInputTest,
    ::testing::Values(
        BadCase{"zero_bytes", [] { return std::string(); }, 1, DecodeStatus::kUnreadable, DecodeStatus::kUnreadable,
                "empty file"},
        BadCase{"text_named_jpg", [] { return std::string("just some notes, not a picture\n"); }, 1,
                DecodeStatus::kUnsupported, DecodeStatus::kUnsupported, "not an image, video, audio or PDF file"},
        BadCase{"text_named_mp3", [] { return std::string(4096, 'a'); }, 3, DecodeStatus::kUnsupported,
                DecodeStatus::kUnsupported, "not an image, video, audio or PDF file"},
        // libvips marks its SVG loader unfit for untrusted input.
        BadCase{"svg_not_loaded", [] { return std::string(kSvg); }, 1, DecodeStatus::kUnsupported,
                DecodeStatus::kUnsupported, "not an image"},
        BadCase{"png_bomb", [] { return testing::PngClaiming(100000, 100000); }, 1, DecodeStatus::kDone,
                DecodeStatus::kUnreadable, "image too large (100000\u00d7100000)"},
        BadCase{"png_just_over_budget", [] { return testing::PngClaiming(10001, 10000); }, 1, DecodeStatus::kDone,
                DecodeStatus::kUnreadable, "image too large (10001\u00d710000)"},
        // Shrink-on-load decodes it at an eighth: 8,188×8,188, within the budget. Its scans are missing.
        BadCase{"jpeg_claiming_65500_square",
                [] { return testing::JpegClaiming(EncodedPicture(64, 64, ".jpg"), 65500, 65500); }, 1,
                DecodeStatus::kDone, DecodeStatus::kDone, ""},
        // Past what libjpeg accepts at all.
        BadCase{"jpeg_claiming_65535_square",
                [] { return testing::JpegClaiming(EncodedPicture(64, 64, ".jpg"), 65535, 65535); }, 1,
                DecodeStatus::kUnreadable, DecodeStatus::kUnreadable, "Maximum supported image dimension"},
        // Held whole while decoding: 9,000×9,000 RGBA at 16 bits is 648 MB.
        BadCase{"interlaced_png_bomb", [] { return testing::PngClaiming(9000, 9000, 16, 6, 1); }, 1,
                DecodeStatus::kDone, DecodeStatus::kUnreadable, "image too large (9000\u00d79000)"},
        // A progressive JPEG keeps all its coefficients, 2.4 GB here; a baseline one is decoded at an eighth.
        BadCase{"progressive_jpeg_claiming_20000_square",
                [] { return testing::JpegClaiming(EncodedPicture(64, 64, ".jpg[interlace]"), 20000, 20000); }, 1,
                DecodeStatus::kDone, DecodeStatus::kUnreadable, "image too large (20000\u00d720000)"},
        BadCase{"baseline_jpeg_claiming_20000_square",
                [] { return testing::JpegClaiming(EncodedPicture(64, 64, ".jpg"), 20000, 20000); }, 1,
                DecodeStatus::kDone, DecodeStatus::kDone, ""},
        BadCase{"pdf_without_pages", [] { return std::string("%PDF-1.4\n%%EOF\n"); }, 0, DecodeStatus::kUnreadable,
                DecodeStatus::kUnreadable, ""},
        BadCase{"pdf_cut_short", [] { return decode::OnePagePdf(612, 792, "velk").substr(0, 60); }, 0,
                DecodeStatus::kUnreadable, DecodeStatus::kUnreadable, ""},
        BadCase{"jpeg_cut_in_its_header", [] { return testing::NoisyJpeg(200, 100).substr(0, 120); }, 1,
                DecodeStatus::kUnreadable, DecodeStatus::kUnreadable, ""},
        // libjpeg fills what is missing with grey, as image viewers show such a file.
        BadCase{"jpeg_cut_in_its_scans",
                [] {
                  // Half the length has to fall beyond the header, unlike the 120 bytes kept in
                  // the case before, which end inside it and make the file unreadable.
                  std::string jpeg = testing::NoisyJpeg(1200, 800);
                  return jpeg.substr(0, jpeg.size() / 2);
                },
                1, DecodeStatus::kDone, DecodeStatus::kDone, ""},
        BadCase{"png_crc_error", [] { return testing::WithIdatCrcError(EncodedPicture(512, 300, ".png")); }, 1,
                DecodeStatus::kDone, DecodeStatus::kDone, ""}),
    velk::testing::CaseName());

// The parameterised png_bomb case compares the status alone; this one pins the numbers. The pixel
// limit must not apply to facts, or the real size of an oversized picture could not be shown.
TEST_F(DecodeTest, BombFactsReportWhatTheHeaderClaims) {
  auto fd = MemoryFile(testing::PngClaiming(100000, 100000));
  FactsOutcome outcome = DecodeFacts(fd.get(), 1);
  ASSERT_EQ(StatusName(outcome.status), "done") << outcome.reason;
  EXPECT_EQ(outcome.facts.width, 100000);
  EXPECT_EQ(outcome.facts.height, 100000);
}

TEST_F(DecodeTest, NotARegularFileIsRefusedWithoutReading) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "fifo.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set, and there is none
  // here, so the test would hang.
  testing::Fd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  FactsOutcome facts = DecodeFacts(fd.get(), 1);
  EXPECT_EQ(StatusName(facts.status), "unreadable");
  // With no writer a read would return end of file at once and look like an empty file. The exact
  // wording shows that the kind of file was checked first.
  EXPECT_EQ(facts.reason, "not a regular file");
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 1, 128, ThumbnailFormat::kWebp);
  EXPECT_EQ(StatusName(thumbnail.status), "unreadable");
  EXPECT_EQ(thumbnail.reason, "not a regular file");
}

TEST_F(DecodeTest, ThumbnailSizeOutOfRangeIsRefused) {
  auto fd = MemoryFile(EncodedPicture(64, 64, ".png"));
  // Zero and a negative edge lie below the range and 100000 above it. The picture itself is fine,
  // so the size alone causes the refusal; the large edge is refused too, not quietly answered with
  // the 64×64 original.
  for (int edge : {0, -1, 100000}) {
    ThumbnailOutcome outcome = DecodeThumbnail(fd.get(), 1, edge, ThumbnailFormat::kWebp);
    EXPECT_EQ(StatusName(outcome.status), "unreadable") << edge;
  }
}

TEST_F(DecodeTest, WebmFactsAndAFrameFromItsFirstTenth) {
  testing::TempDir dir;
  const auto path = dir.path() / "clip.webm";
  // Two seconds: dark at first, bright on top from 0.2 s (a tenth in), all bright from 0.6 s.
  testing::WriteVideo(path, "libvpx", 320, 240, 20, 10, [](int frame) {
    // A Shade holds the top's brightness, then the bottom's. At 10 frames a second, frames 0 and 1
    // are dark, frames 2 to 5 bright above dark, and the rest bright all over.
    return frame < 2 ? testing::Shade{16, 16} : frame < 6 ? testing::Shade{235, 16} : testing::Shade{235, 235};
  });
  // Just the bytes are passed on, so the .webm suffix cannot help the decoder recognise the
  // container.
  auto fd = MemoryFile(testing::ReadWhole(path));
  FactsOutcome facts = DecodeFacts(fd.get(), 2);
  ASSERT_EQ(StatusName(facts.status), "done") << facts.reason;
  EXPECT_EQ(facts.facts.video_codec, "vp8");
  EXPECT_FALSE(facts.facts.audio_codec.has_value());
  EXPECT_EQ(facts.facts.width, 320);
  EXPECT_EQ(facts.facts.height, 240);
  ASSERT_TRUE(facts.facts.frame_rate.has_value());
  EXPECT_NEAR(*facts.facts.frame_rate, 10.0, 0.01);
  ASSERT_TRUE(facts.facts.duration_ms.has_value());
  // The last of the 20 frames starts at 1.9 s, so a duration may or may not count its 100 ms; the
  // tolerance covers both.
  EXPECT_NEAR(static_cast<double>(*facts.facts.duration_ms), 2000, 150);
  // value_or(0) makes an unset bit rate fail in the same way as a zero one.
  EXPECT_GT(facts.facts.bit_rate.value_or(0), 0);
  // A video without rotation reports no orientation at all, where an upright photo reports 1.
  EXPECT_FALSE(facts.facts.orientation.has_value());

  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 2, 128, ThumbnailFormat::kWebp);
  ASSERT_EQ(StatusName(thumbnail.status), "done") << thumbnail.reason;
  testing::Decoded decoded = Decode(thumbnail.image);
  EXPECT_EQ(decoded.loader, "webpload_buffer");
  EXPECT_EQ(decoded.width, 128);
  EXPECT_EQ(decoded.height, 96);
  // Bright above dark exists just from 0.2 s to 0.6 s. The very first frame would fail the check
  // on the top, and a frame from later on the check on the bottom.
  EXPECT_GT(decoded.top_mean, 200);
  EXPECT_LT(decoded.bottom_mean, 50);

  // Asks for more than the frame's 320 pixels, on the descriptor that has already been decoded
  // twice.
  ThumbnailOutcome small = DecodeThumbnail(fd.get(), 2, 1024, ThumbnailFormat::kJpeg);
  ASSERT_EQ(StatusName(small.status), "done") << small.reason;
  EXPECT_EQ(Decode(small.image).width, 320) << "a frame is never enlarged";
}

TEST_F(DecodeTest, Mp3TagsDurationAndCoverArt) {
  testing::TempDir dir;
  const auto path = dir.path() / "song.mp3";
  testing::WriteMp3(path);
  // Tagging changes the finished file in place, so it has to come after WriteMp3 and before the
  // bytes are read.
  testing::TagMp3(path, EncodedPicture(64, 48, ".jpg"));
  auto fd = MemoryFile(testing::ReadWhole(path));
  FactsOutcome facts = DecodeFacts(fd.get(), 3);
  ASSERT_EQ(StatusName(facts.status), "done") << facts.reason;
  EXPECT_EQ(facts.facts.audio_codec, "mp3");
  // FFmpeg presents an embedded cover as a video stream. It must be left out of the facts, or the
  // song would gain a video codec and the cover's 64×48 as its size.
  EXPECT_FALSE(facts.facts.video_codec.has_value()) << "the cover is not a video";
  EXPECT_FALSE(facts.facts.width.has_value());
  ASSERT_TRUE(facts.facts.duration_ms.has_value());
  // MP3 stores whole frames and its encoder pads the ends, so a second of sound does not measure
  // exactly 1000 ms.
  EXPECT_NEAR(static_cast<double>(*facts.facts.duration_ms), 1000, 150);
  // The umlaut checks that text outside ASCII arrives as UTF-8.
  EXPECT_EQ(facts.facts.title, "Überfahrt");
  EXPECT_EQ(facts.facts.artist, "The Fixtures");
  EXPECT_EQ(facts.facts.album, "Made in a Test");
  EXPECT_EQ(facts.facts.track, 7);

  // The cover follows the same rule as pictures: at 256 it keeps its 64×48, at 32 it becomes 32 by
  // 48 × 32 / 64 = 24.
  for (auto [edge, width, height] : {std::tuple{256, 64, 48}, std::tuple{32, 32, 24}}) {
    ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 3, edge, ThumbnailFormat::kWebp);
    ASSERT_EQ(StatusName(thumbnail.status), "done") << thumbnail.reason;
    testing::Decoded decoded = Decode(thumbnail.image);
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, height);
    EXPECT_GT(decoded.left_mean, 200) << "the cover's white half";
    EXPECT_LT(decoded.right_mean, 50);
  }
}

// One audio file to write and the codec name expected back.
struct AudioCase {
  std::string name;
  const char* file_name;
  const char* container;
  // FFmpeg's name for the encoder, which can differ from the codec it produces: libopus writes
  // what is reported as "opus".
  const char* encoder;
  AVSampleFormat sample_format;
  // Opus does not encode at 44100 Hz, so its case uses 48000.
  int sample_rate;
  std::string codec;
};

std::ostream& operator<<(std::ostream& out, const AudioCase& c) { return out << c.name; }

class AudioTest : public DecodeTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(AudioTest, CodecDurationAndTags) {
  const AudioCase& c = GetParam();
  testing::TempDir dir;
  const auto path = dir.path() / c.file_name;
  testing::WriteAudio(path, c.container, c.encoder, c.sample_format, c.sample_rate);
  // Tags go into the finished file, so the order of write, tag and read matters here as well.
  testing::TagAudio(path);
  auto fd = MemoryFile(testing::ReadWhole(path));
  FactsOutcome facts = DecodeFacts(fd.get(), 3);
  ASSERT_EQ(StatusName(facts.status), "done") << facts.reason;
  EXPECT_EQ(facts.facts.audio_codec, c.codec);
  EXPECT_FALSE(facts.facts.video_codec.has_value());
  ASSERT_TRUE(facts.facts.duration_ms.has_value());
  EXPECT_NEAR(static_cast<double>(*facts.facts.duration_ms), 1000, 150);
  EXPECT_EQ(facts.facts.title, "Überfahrt");
  EXPECT_EQ(facts.facts.artist, "The Fixtures");
  EXPECT_EQ(facts.facts.album, "Made in a Test");
  EXPECT_EQ(facts.facts.track, 7);
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 3, 256, ThumbnailFormat::kWebp);
  // Sound without a cover is "unsupported", not "unreadable": the file is sound and its facts are
  // done, there is just nothing to draw.
  EXPECT_EQ(StatusName(thumbnail.status), "unsupported");
  EXPECT_EQ(thumbnail.reason, "no cover art");
}

// Ogg keeps its comments on the stream, FLAC in its own blocks, WAV in a RIFF INFO list.
INSTANTIATE_TEST_SUITE_P(
    Containers, AudioTest,
    ::testing::Values(AudioCase{"ogg_opus", "tone.opus", "ogg", "libopus", AV_SAMPLE_FMT_S16, 48000, "opus"},
                      AudioCase{"flac", "tone.flac", "flac", "flac", AV_SAMPLE_FMT_S16, 44100, "flac"},
                      AudioCase{"wav", "tone.wav", "wav", "pcm_s16le", AV_SAMPLE_FMT_S16, 44100, "pcm_s16le"}),
    velk::testing::CaseName());

// The counterpart of the tagged song: with TagMp3 left out, the title has to stay unset while
// codec detection still works.
TEST_F(DecodeTest, Mp3WithoutCoverArtHasNoThumbnail) {
  testing::TempDir dir;
  const auto path = dir.path() / "song.mp3";
  testing::WriteMp3(path);
  auto fd = MemoryFile(testing::ReadWhole(path));
  FactsOutcome facts = DecodeFacts(fd.get(), 3);
  ASSERT_EQ(StatusName(facts.status), "done") << facts.reason;
  EXPECT_EQ(facts.facts.audio_codec, "mp3");
  EXPECT_FALSE(facts.facts.title.has_value());
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 3, 256, ThumbnailFormat::kWebp);
  EXPECT_EQ(StatusName(thumbnail.status), "unsupported");
  EXPECT_EQ(thumbnail.reason, "no cover art");
}

TEST_F(DecodeTest, RotatedVideoIsMeasuredAndThumbnailedAsShown) {
  testing::TempDir dir;
  const auto path = dir.path() / "portrait.mp4";
  testing::WriteVideo(
      path, "mpeg4", 320, 240, 10, 10,
      [](int) {
        // The same shade for every frame, so the result does not depend on which frame the
        // thumbnail takes.
        return testing::Shade{235, 16};
      },
      90);
  auto fd = MemoryFile(testing::ReadWhole(path));
  FactsOutcome facts = DecodeFacts(fd.get(), 2);
  ASSERT_EQ(StatusName(facts.status), "done") << facts.reason;
  EXPECT_EQ(facts.facts.video_codec, "mpeg4");
  // Stored as 320×240 and shown turned by 90 degrees, so the sides are swapped, as for a photo
  // with orientation 6.
  EXPECT_EQ(facts.facts.width, 240);
  EXPECT_EQ(facts.facts.height, 320);
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 2, 128, ThumbnailFormat::kWebp);
  ASSERT_EQ(StatusName(thumbnail.status), "done") << thumbnail.reason;
  testing::Decoded decoded = Decode(thumbnail.image);
  // Scaled after turning: the longer side is now the height, and 240 × 128 / 320 gives 96.
  EXPECT_EQ(decoded.width, 96);
  EXPECT_EQ(decoded.height, 128);
  // The frame's bright top, turned a quarter clockwise, is on the right.
  EXPECT_GT(decoded.right_mean, 200);
  EXPECT_LT(decoded.left_mean, 50);
}

// The index of an MP4 (its moov box) overwritten with garbage: no stream left to read, refused.
TEST_F(DecodeTest, VideoWithAGarbageIndexIsRefusedWithAReason) {
  testing::TempDir dir;
  const auto path = dir.path() / "clip.mp4";
  testing::WriteVideo(path, "mpeg4", 160, 120, 10, 10);
  std::string mp4 = testing::ReadWhole(path);
  const std::size_t moov = mp4.find("moov");
  // Needed before the loop: npos + 4 wraps round to 3, and nearly the whole file would be
  // overwritten.
  ASSERT_NE(moov, std::string::npos);
  // Starts behind the four letters, so the box keeps its name and the file is still recognised as
  // MP4. The bytes depend on the position alone, which makes each run the same.
  for (std::size_t i = moov + 4; i < mp4.size(); ++i) mp4[i] = static_cast<char>((i * 7919) & 0xff);
  auto fd = MemoryFile(mp4);
  FactsOutcome facts = DecodeFacts(fd.get(), 2);
  // "unreadable" and not "unsupported": the container is known, but what it holds cannot be used.
  EXPECT_EQ(StatusName(facts.status), "unreadable");
  EXPECT_EQ(facts.reason, "no video or audio stream");
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 2, 128, ThumbnailFormat::kWebp);
  EXPECT_EQ(StatusName(thumbnail.status), "unreadable");
  EXPECT_EQ(thumbnail.reason, "no video or audio stream");
}

// A WebM whose cues (the index a seek uses) are garbage: the frame is found by decoding from the start.
TEST_F(DecodeTest, WebmWithGarbageCuesStillGivesAFrame) {
  testing::TempDir dir;
  const auto path = dir.path() / "clip.webm";
  testing::WriteVideo(path, "libvpx", 160, 120, 20, 10);
  std::string webm = testing::ReadWhole(path);
  // Searched from the back because the seek head near the start of a Matroska file can hold the
  // same ID as a pointer to the cues; overwriting from there would destroy the frames too.
  const std::size_t cues = webm.rfind("\x1c\x53\xbb\x6b");
  ASSERT_NE(cues, std::string::npos);
  // The ID stays and what follows it, to the end of the file, is replaced, so the reader meets
  // cues it cannot make sense of instead of none. Everything before them is untouched.
  for (std::size_t i = cues + 4; i < webm.size(); ++i) webm[i] = static_cast<char>((i * 131) & 0xff);
  auto fd = MemoryFile(webm);
  FactsOutcome facts = DecodeFacts(fd.get(), 2);
  // Unlike the MP4 with its broken index, this file keeps its facts, since the stream's
  // description does not lie in the cues.
  ASSERT_EQ(StatusName(facts.status), "done") << facts.reason;
  EXPECT_EQ(facts.facts.video_codec, "vp8");
  ThumbnailOutcome thumbnail = DecodeThumbnail(fd.get(), 2, 64, ThumbnailFormat::kWebp);
  ASSERT_EQ(StatusName(thumbnail.status), "done") << thumbnail.reason;
  testing::Decoded decoded = Decode(thumbnail.image);
  // 160×120 at 64 gives 120 × 64 / 160 = 48, so a whole frame came back despite the useless index.
  EXPECT_EQ(decoded.width, 64);
  EXPECT_EQ(decoded.height, 48);
}

}  // namespace
}  // namespace velk::media
