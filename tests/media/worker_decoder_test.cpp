// WorkerDecoder against workers that serve with stand-in decoders (the test program in a worker mode), so that
// every field and every outcome crosses the process boundary; and against a hostile worker whose replies are
// crafted, so that the service's side refuses what a taken-over worker could send.
#include "media/worker_decoder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <string_view>

#include "media/decode_job.hpp"
#include "media/decode_server.hpp"
#include "platform/proc/seccomp_filter.hpp"
#include "platform/proc/serve.hpp"
#include "platform/proc/spawn.hpp"
#include "tests/support/case_name.hpp"

namespace velk::media {
namespace {

constexpr std::string_view kWorkerFlag = "--media-test-worker";
constexpr std::string_view kHostileFlag = "--media-hostile-worker";

// The stand-in decoders choose what to do by the file type they are given.
enum StandIn : std::int64_t { kEveryFact = 1, kNoFacts, kUnsupported, kUnreadable, kCrash };

// Gives each field a value of its own, so that two fields swapped on the way would show. Both
// sides call it: the worker with the size of the file it was handed, the test with the size it
// wrote. The height thus proves that the worker saw the right file.
Facts EveryFact(std::int64_t size) {
  Facts facts;
  facts.width = 4000;
  facts.height = size;
  facts.orientation = 6;
  facts.duration_ms = 12'345;
  facts.video_codec = "h264";
  facts.audio_codec = "opus";
  facts.frame_rate = 29.97;
  facts.bit_rate = 8'000'000;
  facts.taken_at = "2024-05-01T12:30:00+02:00";
  facts.camera_make = "Velk";
  // Two characters here take two bytes each in UTF-8, so the test also covers text whose length in
  // bytes differs from its length in characters.
  facts.camera_model = "Kamera \xC3\xA9t\xC3\xA9";
  facts.title = "Title";
  facts.artist = "Artist";
  facts.album = "Album";
  facts.track = 7;
  return facts;
}

std::int64_t SizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_size : -1;
}

// The file type picks the outcome, so a test chooses what the worker does through the ordinary
// ReadFacts call. A type without a case of its own, kCrash among them, takes the default branch
// and ends the process.
FactsOutcome StandInFacts(int fd, std::int64_t file_type) {
  switch (file_type) {
    case kEveryFact:
      return FactsOutcome{DecodeStatus::kDone, "", EveryFact(SizeOf(fd))};
    case kNoFacts:
      return FactsOutcome{};
    case kUnsupported:
      return FactsOutcome{DecodeStatus::kUnsupported, "not a media file", {}};
    case kUnreadable:
      return FactsOutcome{DecodeStatus::kUnreadable, "truncated JPEG", {}};
    default:
      // The default action makes the process die of the signal itself, which is what the parent
      // must see in order to report "worker crashed (signal 11)".
      std::signal(SIGSEGV, SIG_DFL);  // no sanitizer's handler
      std::raise(SIGSEGV);
      return FactsOutcome{};
  }
}

// The image is a short text that names the format and the file's size, so a test can tell from the
// reply that the format, the descriptor and the edge arrived. The height is three quarters of the
// edge: 256 gives 192. Of the file types, kUnsupported alone is refused here.
ThumbnailOutcome StandInThumbnail(int fd, std::int64_t file_type, int longest_edge, ThumbnailFormat format) {
  if (file_type == kUnsupported) return ThumbnailOutcome{DecodeStatus::kUnsupported, "no picture in it", "", 0, 0};
  const std::string image = (format == ThumbnailFormat::kJpeg ? "jpeg:" : "webp:") + std::to_string(SizeOf(fd));
  return ThumbnailOutcome{DecodeStatus::kDone, "", image, longest_edge, longest_edge * 3 / 4};
}

// A worker taken over: its reply to a facts job is the file's contents, with the code its file type gives.
proc::Reply Hostile(proc::WorkerJob& job) {
  auto file_type = ParseFactsJob(job.arguments);
  // A job that does not parse as a facts job is answered with code 0, so a reply goes out in
  // either case.
  if (!file_type) file_type = std::int64_t{0};
  proc::Reply reply;
  // The cast keeps the low eight bits; the codes the tests send, 9 at most, fit.
  reply.code = static_cast<std::uint8_t>(file_type.value());
  char buffer[8192];
  // Reads from offset 0 whatever the descriptor's own position, which TempFile has left at the end
  // of what it wrote. One read is enough: the largest payload below is 1042 bytes, a text field of
  // 1028 and 14 absent ones.
  const ssize_t got = ::pread(job.file.get(), buffer, sizeof buffer, 0);
  if (got > 0) reply.payload.assign(buffer, static_cast<std::size_t>(got));
  // The same bytes go out as payload and as reason, so one worker serves both the tests of
  // malformed facts and the test of a malformed reason.
  reply.reason = reply.payload;
  return reply;
}

// The time limits bound a job that hangs: 5 seconds by the clock and 2 seconds of processor time.
// Without them a stuck worker could hold up the whole test run.
WorkerDecoderOptions TestOptions(std::string_view flag) {
  WorkerDecoderOptions options;
  options.workers = 2;
  options.arguments = {std::string(flag)};
  options.job_time_limit = std::chrono::milliseconds(5000);
  options.job_cpu_seconds = 2;
  return options;
}

// A file holding `contents`, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    // This must be a writable array, since mkstemp puts the chosen name in place of the six X's.
    // The path is therefore copied after the call.
    char name[] = "/tmp/velk-media-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    EXPECT_EQ(::write(fd_, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The descriptor stays owned by this object and is closed in the destructor, so the file must
  // outlive the calls that use it.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

TEST(WorkerDecoder, EveryFactCrossesToTheService) {
  WorkerDecoder decoder(TestOptions(kWorkerFlag));
  TempFile file("twelve bytes");
  const FactsOutcome outcome = decoder.ReadFacts(file.fd(), kEveryFact);
  ASSERT_EQ(outcome.status, DecodeStatus::kDone) << outcome.reason;
  // "twelve bytes" is 12 bytes long, the height the worker must have found with fstat.
  const Facts expected = EveryFact(12);
  EXPECT_EQ(outcome.facts.width, expected.width);
  EXPECT_EQ(outcome.facts.height, expected.height);
  EXPECT_EQ(outcome.facts.orientation, expected.orientation);
  EXPECT_EQ(outcome.facts.duration_ms, expected.duration_ms);
  EXPECT_EQ(outcome.facts.video_codec, expected.video_codec);
  EXPECT_EQ(outcome.facts.audio_codec, expected.audio_codec);
  // Exact equality holds for this double because the value is only carried across, not computed
  // again.
  EXPECT_EQ(outcome.facts.frame_rate, expected.frame_rate);
  EXPECT_EQ(outcome.facts.bit_rate, expected.bit_rate);
  EXPECT_EQ(outcome.facts.taken_at, expected.taken_at);
  EXPECT_EQ(outcome.facts.camera_make, expected.camera_make);
  EXPECT_EQ(outcome.facts.camera_model, expected.camera_model);
  EXPECT_EQ(outcome.facts.title, expected.title);
  EXPECT_EQ(outcome.facts.artist, expected.artist);
  EXPECT_EQ(outcome.facts.album, expected.album);
  EXPECT_EQ(outcome.facts.track, expected.track);

  // A default outcome counts as done, with no field set. Each absent field must arrive as absent
  // and not as a zero or an empty string.
  const FactsOutcome none = decoder.ReadFacts(file.fd(), kNoFacts);
  ASSERT_EQ(none.status, DecodeStatus::kDone);
  EXPECT_FALSE(none.facts.width || none.facts.height || none.facts.orientation || none.facts.duration_ms ||
               none.facts.video_codec || none.facts.audio_codec || none.facts.frame_rate || none.facts.bit_rate ||
               none.facts.taken_at || none.facts.camera_make || none.facts.camera_model || none.facts.title ||
               none.facts.artist || none.facts.album || none.facts.track);
}

struct StatusCase {
  std::string name;
  std::int64_t file_type;
  DecodeStatus status;
  std::string reason;
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.name; }

// Each case starts a decoder of its own, so a crash in one case cannot touch the workers of
// another.
class FactsStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FactsStatus, ReachesTheCallerWithItsReason) {
  WorkerDecoder decoder(TestOptions(kWorkerFlag));
  TempFile file("x");
  const FactsOutcome outcome = decoder.ReadFacts(file.fd(), GetParam().file_type);
  EXPECT_EQ(outcome.status, GetParam().status);
  EXPECT_EQ(outcome.reason, GetParam().reason);
  // The pool goes on, a crashed worker replaced.
  EXPECT_EQ(decoder.ReadFacts(file.fd(), kEveryFact).status, DecodeStatus::kDone);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerDecoder, FactsStatus,
    ::testing::Values(StatusCase{"unsupported", kUnsupported, DecodeStatus::kUnsupported, "not a media file"},
                      StatusCase{"unreadable", kUnreadable, DecodeStatus::kUnreadable, "truncated JPEG"},
                      StatusCase{"decoder_crashes", kCrash, DecodeStatus::kWorkerFailed, "worker crashed (signal 11)"}),
    velk::testing::CaseName());

TEST(WorkerDecoder, AThumbnailComesBackInTheFormatAndSizeAsked) {
  WorkerDecoder decoder(TestOptions(kWorkerFlag));
  TempFile file("five!");
  const ThumbnailOutcome webp = decoder.MakeThumbnail(file.fd(), kEveryFact, 256, ThumbnailFormat::kWebp);
  ASSERT_EQ(webp.status, DecodeStatus::kDone) << webp.reason;
  EXPECT_EQ(webp.image, "webp:5");
  EXPECT_EQ(webp.width, 256);
  EXPECT_EQ(webp.height, 192);
  const ThumbnailOutcome jpeg = decoder.MakeThumbnail(file.fd(), kEveryFact, 128, ThumbnailFormat::kJpeg);
  ASSERT_EQ(jpeg.status, DecodeStatus::kDone) << jpeg.reason;
  EXPECT_EQ(jpeg.image, "jpeg:5");
  const ThumbnailOutcome none = decoder.MakeThumbnail(file.fd(), kUnsupported, 128, ThumbnailFormat::kJpeg);
  EXPECT_EQ(none.status, DecodeStatus::kUnsupported);
  EXPECT_EQ(none.reason, "no picture in it");
  const ThumbnailOutcome zero = decoder.MakeThumbnail(file.fd(), kEveryFact, 0, ThumbnailFormat::kJpeg);
  EXPECT_EQ(zero.status, DecodeStatus::kUnsupported);
}

// Lays out a number that is present: the byte 1, then eight bytes with the lowest first. Int(9) is
// 01 09 and seven zero bytes; Int(-1) is 01 and eight FF bytes, as the value is shifted in its
// unsigned form.
std::string Int(std::int64_t value) {
  std::string out(1, '\1');
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
  return out;
}

// Lays out a text that is present: the byte 1, the length in two bytes with the lower first, then
// the text. For 1025 bytes, 0x0401, the field starts 01 01 04. The length must fit in 16 bits.
std::string Text(std::string_view text) {
  std::string out(1, '\1');
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out.push_back(static_cast<char>(text.size() >> 8));
  return out + std::string(text);
}

// An absent field is one zero byte. The count is given because a string built from the literal
// "\0" alone would stop at the zero and be empty.
const std::string kNone(1, '\0');

// Facts as EncodeFacts lays them out, each field given.
std::string FactsBytes(std::string width, std::string orientation, std::string codec, std::string rate) {
  return width + kNone + orientation + kNone + codec + kNone + rate + kNone + kNone + kNone + kNone + kNone + kNone +
         kNone + kNone;
}

// `code` is sent as the job's file type and `payload` as the file's contents; the hostile worker
// hands both back as its reply. So a case fully decides what the service receives.
struct HostileCase {
  std::string name;
  std::uint8_t code;
  std::string payload;
  std::string reason;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

class HostileWorker : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileWorker, GetsItsRepliesRefused) {
  WorkerDecoder decoder(TestOptions(kHostileFlag));
  TempFile file(GetParam().payload);
  const FactsOutcome outcome = decoder.ReadFacts(file.fd(), GetParam().code);
  EXPECT_EQ(outcome.status, DecodeStatus::kWorkerFailed);
  EXPECT_EQ(outcome.reason, GetParam().reason);
}

// Each payload is wrong in one place, so the reason names that very check. C0 AF is an overlong
// form of "/", which UTF-8 forbids. The bits given as a frame rate are those of a NaN. Fifteen
// zero bytes are a full set of absent fields, so the "x" after them is the first byte too many.
// The 40 zeros after presence byte 2 keep that payload from failing as too short.
INSTANTIATE_TEST_SUITE_P(
    WorkerDecoder, HostileWorker,
    ::testing::Values(HostileCase{"unknown_status", 9, "", "worker sent a malformed reply (unknown decode status 9)"},
                      HostileCase{"empty_facts", 0, "", "worker sent a malformed reply (facts: payload ends early)"},
                      HostileCase{"negative_width", 0, FactsBytes(Int(-1), kNone, kNone, kNone),
                                  "worker sent a malformed reply (facts: width out of range)"},
                      HostileCase{"orientation_past_8", 0, FactsBytes(kNone, Int(9), kNone, kNone),
                                  "worker sent a malformed reply (facts: orientation out of range)"},
                      HostileCase{"codec_not_utf8", 0, FactsBytes(kNone, kNone, Text("h\xFF"), kNone),
                                  "worker sent a malformed reply (facts: video codec is not UTF-8)"},
                      HostileCase{"codec_overlong_utf8", 0, FactsBytes(kNone, kNone, Text("\xC0\xAF"), kNone),
                                  "worker sent a malformed reply (facts: video codec is not UTF-8)"},
                      HostileCase{"codec_past_the_limit", 0,
                                  FactsBytes(kNone, kNone, Text(std::string(1025, 'a')), kNone),
                                  "worker sent a malformed reply (facts: video codec longer than the limit)"},
                      HostileCase{"frame_rate_not_a_number", 0,
                                  FactsBytes(kNone, kNone, kNone, Int(0x7FF8000000000000)),
                                  "worker sent a malformed reply (facts: frame rate out of range)"},
                      HostileCase{"presence_byte_2", 0, std::string(1, '\2') + std::string(40, '\0'),
                                  "worker sent a malformed reply (facts: bad presence byte)"},
                      HostileCase{"bytes_after_the_facts", 0, std::string(15, '\0') + "x",
                                  "worker sent a malformed reply (facts: bytes after the last field)"}),
    velk::testing::CaseName());

// A reason that is not text is not passed on.
TEST(WorkerDecoder, AReasonThatIsNotUtf8IsReplaced) {
  WorkerDecoder decoder(TestOptions(kHostileFlag));
  TempFile file("bad \xFF reason");
  // Code 2 is a valid status, kUnreadable, so the reply itself is accepted. Only its reason, which
  // holds the byte FF, is replaced, and the status still reaches the caller.
  const FactsOutcome outcome = decoder.ReadFacts(file.fd(), 2);
  EXPECT_EQ(outcome.status, DecodeStatus::kUnreadable);
  EXPECT_EQ(outcome.reason, "the decoder gave no reason");
}

}  // namespace
}  // namespace velk::media

int main(int argc, char** argv) {
  using namespace velk;
  // Tested before GoogleTest starts, so a spawned worker serves jobs and does not run the tests
  // again.
  if (argc >= 2 && (argv[1] == media::kWorkerFlag || argv[1] == media::kHostileFlag)) {
    // The filter goes in before the first job is read, so both kinds of worker do their serving
    // under it. If it cannot be installed the process ends with 5 rather than serve without it.
    if (!proc::InstallSeccompFilter()) ::_exit(5);
    if (argv[1] == media::kWorkerFlag)
      ::_exit(media::ServeDecodeJobs(proc::kJobSocketFd, {media::StandInFacts, media::StandInThumbnail}));
    ::_exit(proc::ServeJobs(proc::kJobSocketFd, media::Hostile));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
