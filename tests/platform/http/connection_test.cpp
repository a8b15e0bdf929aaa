/*
 * Runs ServeConnection over an in-memory stream and checks what it writes and what reaches the
 * handler for raw HTTP/1.1 input. Serve builds the stream, options and handler, runs one
 * connection to its end and copies the results into a Served, so the tests hold no live stream.
 * One table varies the requests and how their bytes arrive. The other first runs its input
 * unbroken, then repeats it with the stream breaking at successive steps and compares the output
 * with that first run. Replies are compared by their status codes or as text with the dates
 * masked, since dates differ between runs.
 */
#include "platform/http/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/http/memory_stream.hpp"
#include "platform/http/server_options.hpp"
#include "tests/support/case_name.hpp"

namespace velk::http {
namespace {

// Counts begins and ends, so that a test can check they balance even when a request is refused or
// the connection breaks. The other hooks return fixed values and record nothing.
class Phases final : public ConnectionPhases {
 public:
  void RequestBegins() override { ++begun; }
  void RequestEnds(std::uint64_t) override { ++ended; }
  const std::atomic<bool>* Closing() const override { return nullptr; }
  void AwaitsRequest() override {}
  bool StopsAwaiting() override { return true; }

  int begun = 0;
  int ended = 0;
};

/// A file of `size` patterned bytes, removed with the object.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    char name[] = "/tmp/velk_connection_test_XXXXXX";
    // mkstemp fills in the X's in place, so the name must be a writable array. Unlinking at once
    // leaves the file reachable through fd_ alone, and it disappears when that is closed, even if
    // the process dies.
    fd_ = ::mkstemp(name);
    ::unlink(name);
    // The letters repeat after 26 bytes, so a reply that is shifted or has a piece missing
    // compares unequal unless the error is a multiple of 26.
    for (std::size_t i = 0; i < size; ++i) content_ += static_cast<char>('a' + i % 26);
    // A short write counts as failure too. The write leaves the descriptor's offset at the end of
    // the file, so reading the content back takes an explicit offset.
    if (fd_ < 0 || ::write(fd_, content_.data(), size) != static_cast<ssize_t>(size)) std::abort();
  }
  ~TempFile() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Fd() const { return fd_; }
  const std::string& Content() const { return content_; }

 private:
  int fd_ = -1;
  std::string content_;
};

// Larger than the copy through memory takes in one piece, when a stream cannot send files itself.
const TempFile& SomeFile() {
  // Built at the first call and shared by later ones, so the descriptor stays open until the
  // process exits.
  static const TempFile file(70'000);
  return file;
}

/// Serves `input` over a memory stream and keeps what the handler saw ("path:body size") and what was written.
struct Served {
  std::vector<std::string> seen;
  std::string output;
  bool lingered = false;
  // The stream's step count for the run; the break test takes the bound of its loop from an
  // unbroken run.
  std::size_t steps = 0;
  std::size_t writes_after_failure = 0;
  Phases phases;
};

// A `chunk` of 0 hands over the input in one read, and 1 gives a byte per read. Without `break_at`
// the stream stays whole.
Served Serve(const std::string& input, std::size_t chunk, bool time_out_at_end,
             std::optional<std::size_t> break_at = std::nullopt) {
  ServerOptions options;
  // Small enough for a short input to pass it: bodies of 2 and 5 bytes fit, while the one of 40
  // bytes arrives marked body_too_large.
  options.max_body_bytes = 16;
  MemoryStream stream(input, chunk);
  if (time_out_at_end) stream.TimeOutAtEnd();
  if (break_at) stream.BreakAtStep(*break_at);
  Served served;
  // Capturing `served` by reference works because the handler runs inside ServeConnection, while
  // the local is still alive.
  Handler handler = [&served](ResponseWriter& writer, Request& request) {
    served.seen.push_back(request.path + ":" +
                          (request.body_too_large ? "too large" : std::to_string(request.body.size())));
    if (request.path == "/big") {
      writer.Write(std::string(5000, 'x'));
    } else if (request.path == "/file") {
      writer.Header().set("Content-Length", std::to_string(SomeFile().Content().size()));
      writer.WriteFile(SomeFile().Fd(), 0, SomeFile().Content().size());
    } else {
      writer.Write("ok\n");  // so that the next reply starts a line
    }
  };
  ServeConnection(stream, "192.0.2.1:4000", handler, options, served.phases);
  served.output = stream.Output();
  served.lingered = stream.ClosedLingering();
  served.steps = stream.Steps();
  served.writes_after_failure = stream.WritesAfterFailure();
  return served;
}

// A status line counts only at the start of the output or right after a newline, so a reply whose
// body lacks a final newline hides the next one. Interim replies count as well: a 100 followed by
// a 200 gives {100, 200}.
std::vector<int> Statuses(const std::string& output) {
  static const std::regex kStatusLine("(^|\n)HTTP/1\\.1 (\\d{3}) ");
  std::vector<int> statuses;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), kStatusLine); it != std::sregex_iterator(); ++it)
    statuses.push_back(std::stoi((*it)[2]));
  return statuses;
}

// The match stops at a carriage return or at the end of the text. Output cut off inside a date
// therefore has its partial date replaced too, and remains a prefix of the masked whole.
std::string WithoutDates(const std::string& output) {
  static const std::regex kDate("\r\nDate: [^\r]*");
  return std::regex_replace(output, kDate, "\r\nDate: <date>");
}

struct AnswerCase {
  std::string name;
  std::string input;
  std::vector<int> statuses;      ///< the replies, in order
  std::vector<std::string> seen;  ///< what reached the handler
  bool lingered;                  ///< the connection ended with a lingering close
  bool time_out_at_end = false;   ///< the client goes quiet, rather than away, after its bytes
};

// GoogleTest finds this through the type's namespace and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ConnectionAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Each case runs with the bytes in one read and a byte per read: framing must not depend on how they arrive.
TEST_P(ConnectionAnswerTest, AnswersWhatArrives) {
  const AnswerCase& c = GetParam();
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("bytes per read: " + std::to_string(chunk));
    Served served = Serve(c.input, chunk, c.time_out_at_end);
    EXPECT_EQ(Statuses(served.output), c.statuses);
    EXPECT_EQ(served.seen, c.seen);
    EXPECT_EQ(served.lingered, c.lingered);
    // Holds for refused requests as well, where the handler is not called.
    EXPECT_EQ(served.phases.begun, served.phases.ended);
  }
}

// Appended to other inputs to show whether the connection goes on: a further "/a:0" in `seen`
// means these bytes were read as a request of their own.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

// Refusals and timeouts within a request expect a lingering close and nothing in the handler. A
// timeout before any byte expects no reply at all. With both a length and chunked coding, the 400
// must also keep the GET that follows from being served. The oversized body does reach the
// handler, as "too large", but the GET after it does not. In BodyTimesOut 3 of the 9 declared
// bytes arrive.
INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionAnswerTest,
    ::testing::Values(
        AnswerCase{"Pipelined", kGet + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n", {200, 200}, {"/a:0", "/b:0"}, false},
        AnswerCase{"ChunkedBody",
                   "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kGet,
                   {200, 200},
                   {"/p:5", "/a:0"},
                   false},
        AnswerCase{"ExpectContinue",
                   "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
                   {100, 200},
                   {"/p:2"},
                   false},
        AnswerCase{"LengthWithChunkedHidesNoRequest",
                   "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 29\r\nTransfer-Encoding: chunked\r\n\r\n" + kGet,
                   {400},
                   {},
                   true},
        AnswerCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", {400}, {}, true},
        AnswerCase{"Http2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", {505}, {}, true},
        AnswerCase{"OversizedBodyEndsTheConnection",
                   "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'b') + kGet,
                   {200},
                   {"/p:too large"},
                   true},
        AnswerCase{"HeadTimesOut", "GET / HTTP/1.1\r\nHost:", {408}, {}, true, true},
        AnswerCase{
            "BodyTimesOut", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", {408}, {}, true, true},
        AnswerCase{"IdleGetsNoReply", "", {}, {}, false, true},
        AnswerCase{"ClientGoneBeforeRequest", kGet, {200}, {"/a:0"}, false}),
    testing::CaseName());

TEST(Connection, FileReplyOverAStreamWithoutSendfile) {
  Served served = Serve("GET /file HTTP/1.1\r\nHost: h\r\n\r\n", 0, false);
  ASSERT_EQ(Statuses(served.output), std::vector<int>{200});
  EXPECT_NE(served.output.find("\r\nContent-Length: 70000\r\n"), std::string::npos);
  // Matching from the blank line to the end shows that the body is the file exactly, with nothing
  // before or after it.
  EXPECT_TRUE(served.output.ends_with("\r\n\r\n" + SomeFile().Content()));
}

struct BreakCase {
  std::string name;
  std::string input;
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class ConnectionBreakTest : public ::testing::TestWithParam<BreakCase> {};

// The connection breaks at each of its reads and writes in turn: it must end without a crash, write nothing after
// a failed write, and what it wrote before must be what a whole run writes.
TEST_P(ConnectionBreakTest, EndsCleanlyWhereverTheConnectionBreaks) {
  const BreakCase& c = GetParam();
  // The unbroken run supplies both the reference text and the number of steps to break at.
  const Served whole = Serve(c.input, 0, false);
  ASSERT_FALSE(whole.output.empty());
  const std::string expected = WithoutDates(whole.output);
  for (std::size_t step = 0; step <= whole.steps; ++step) {
    SCOPED_TRACE("broken at step " + std::to_string(step));
    Served broken = Serve(c.input, 0, false, step);
    EXPECT_EQ(broken.writes_after_failure, 0u);
    // A break before the first write leaves an empty output, which passes as a prefix.
    EXPECT_TRUE(expected.starts_with(WithoutDates(broken.output)));
    EXPECT_EQ(broken.phases.begun, broken.phases.ended);
  }
}

// The inputs cover a 5000-byte reply between two short ones, an interim 100 before a chunked body,
// a reply sent from a file, and a request with two Host lines.
INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionBreakTest,
    ::testing::Values(BreakCase{"PipelinedWithLargeReply", kGet + "GET /big HTTP/1.1\r\nHost: h\r\n\r\n" + kGet},
                      BreakCase{
                          "ContinueAndChunkedBody",
                          "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n0\r\n\r\n" +
                              kGet},
                      BreakCase{"FileReply", "GET /file HTTP/1.1\r\nHost: h\r\n\r\n" + kGet},
                      BreakCase{"Refusal", "GET / HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n"}),
    testing::CaseName());

}  // namespace
}  // namespace velk::http
