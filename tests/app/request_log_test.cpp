/*
 * Checks the line that the middleware from MakeRequestLog writes for each request. Most tests go
 * through the fixture's Run, which calls the middleware on a recorder and hands the captured text
 * to Parse, whose pattern fixes the frame and whose result holds the fields. Others cover what Run
 * cannot: a handler that throws, a changed time zone, and a real server whose log goes to a pipe
 * that nobody reads.
 */
#include "app/request_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/log/outputs.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/response_recorder.hpp"
#include "tests/support/stalled_pipe.hpp"

namespace velk::app {
namespace {

using testing::CapturedLog;

/// The local time of `t` as RFC 3339 at whole seconds, worked out with the C library.
std::string LocalRfc3339(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long offset = local.tm_gmtoff;
  // Any zone at offset zero is written as "Z", not just UTC by name.
  if (offset == 0) return out + "Z";
  // The sign is printed once and the rest uses the absolute value: -12600 seconds gives "-", 12600
  // / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                std::labs(offset) % 3600 / 60);
  return out + buf;
}

// Parse fills this by position, so the order must follow the pattern's capture groups 1 to 6.
struct Line {
  std::string time, status, duration, host, method, path;
};

/// Splits a request-log line into its fields; fails the test when the frame is wrong.
Line Parse(const std::string& text) {
  // The host may be empty and the path may hold spaces, hence (.*) for both. "." does not match a
  // line feed, so text with a second line in it fails to match.
  static const std::regex kLine(R"(^\[velk\] (\S+) \| (\d+) \| \t (\S+) \| (.*) \| (\S+) (.*) \n$)");
  std::smatch m;
  if (!std::regex_match(text, m, kLine)) {
    // Records the failure without throwing; the caller goes on with empty fields.
    ADD_FAILURE() << "not a request-log line: [" << text << "]";
    return {};
  }
  return {m[1], m[2], m[3], m[4], m[5], m[6]};
}

class RequestLogTest : public ::testing::Test {
 protected:
  RequestLogTest() {
    request_.method = "GET";
    request_.path = "/api/v1/files";
    request_.headers.insert("Host", "localhost:3000");
  }

  /// Runs the step around `next` and returns the one line it logged.
  template <typename F>
  Line Run(F next) {
    auto step = MakeRequestLog(log_.Logger());
    // The clock is read on both sides of the call because the line's time is taken somewhere in
    // between.
    before_ = std::time(nullptr);
    step(writer_, request_, next);
    after_ = std::time(nullptr);
    // Parse accepts a single line, so a step that logged nothing or logged twice fails here.
    return Parse(log_.Text());
  }

  CapturedLog log_;
  http::Request request_;
  testing::ResponseRecorder writer_;
  std::time_t before_ = 0;
  std::time_t after_ = 0;
};

TEST_F(RequestLogTest, LineHoldsEveryFieldInOrder) {
  bool called = false;
  Line line = Run([&](http::ResponseWriter& w, http::Request&) {
    called = true;
    w.WriteHeader(404);
    w.Write("missing");
  });
  EXPECT_TRUE(called);
  // The second may tick over during the call, so either reading is right.
  EXPECT_TRUE(line.time == LocalRfc3339(before_) || line.time == LocalRfc3339(after_)) << line.time;
  EXPECT_TRUE(std::regex_match(line.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  EXPECT_EQ(line.status, "404");
  EXPECT_TRUE(std::regex_match(line.duration, std::regex(R"(\d+(\.\d+)?(ns|µs|ms|s))"))) << line.duration;
  EXPECT_EQ(line.host, "localhost:3000");
  EXPECT_EQ(line.method, "GET");
  EXPECT_EQ(line.path, "/api/v1/files");
}

// Writing a body first commits the status 200; the later 500 comes too late and must not show.
TEST_F(RequestLogTest, StatusIsTheFirstOneWritten) {
  Line line = Run([](http::ResponseWriter& w, http::Request&) {
    w.Write("body");
    w.WriteHeader(500);
  });
  EXPECT_EQ(line.status, "200");
}

TEST_F(RequestLogTest, NothingWrittenShowsTheTwoHundredTheClientGets) {
  Line line = Run([](http::ResponseWriter&, http::Request&) {});
  EXPECT_EQ(line.status, "200");
}

TEST_F(RequestLogTest, MethodAndDecodedPathAreShownAsReceived) {
  request_.method = "purge";
  // "%b" and "% d" look like format directives and "%" like an escape, so this fails if the path
  // is formatted or decoded again. The cleared headers leave the host field empty.
  request_.path = "/a%b/100% done";
  request_.headers.clear();
  Line line = Run([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(405); });
  EXPECT_EQ(line.status, "405");
  EXPECT_EQ(line.method, "purge");
  EXPECT_EQ(line.path, "/a%b/100% done");
  EXPECT_EQ(line.host, "");
}

// Decoded request data could otherwise end the line early and write a forged one after it.
TEST_F(RequestLogTest, ControlBytesInRequestDataAreEscaped) {
  request_.method = "GE\tT";
  request_.path = "/a\n[velk] GET /forged\r\x1b[31m\x7f";
  request_.headers.clear();
  request_.headers.insert("Host", "evil\x01host");
  // The comma operator runs the step first, drops the parsed line and keeps the raw text, which
  // the newline count below needs.
  const std::string text = (Run([](http::ResponseWriter&, http::Request&) {}), log_.Text());
  Line line = Parse(text);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(line.method, "GE\\tT");
  // Tab, line feed and carriage return take their short escapes; other control bytes, 0x7f among
  // them, become \x and two hex digits.
  EXPECT_EQ(line.path, "/a\\n[velk] GET /forged\\r\\x1b[31m\\x7f");
  EXPECT_EQ(line.host, "evil\\x01host");
}

TEST_F(RequestLogTest, DurationCoversTheRestOfTheChain) {
  Line line =
      Run([](http::ResponseWriter&, http::Request&) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
  // Only ms and s are accepted, since a duration in ns or µs would mean that the sleep was not
  // measured.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line.duration, m, std::regex(R"(([\d.]+)(ms|s))"))) << line.duration;
  // A value in seconds exceeds 3 ms anyway, so only ms needs the comparison.
  if (m[2] == "ms") {
    EXPECT_GE(std::stod(m[1]), 3.0) << line.duration;
  }
}

TEST_F(RequestLogTest, FailureInTheChainLogsNoLine) {
  auto step = MakeRequestLog(log_.Logger());
  auto next = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); };
  // The exception must pass through unchanged, so that a step further out can still handle it.
  EXPECT_THROW(step(writer_, request_, next), std::runtime_error);
  EXPECT_EQ(log_.Text(), "");
}

TEST(RequestLogTime, UtcIsWrittenAsZ) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. From then on old only tells
  // whether TZ was set, as an unset variable must be unset again, not left empty.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  CapturedLog log;
  http::Request r;
  r.method = "GET";
  r.path = "/";
  testing::ResponseRecorder w;
  auto next = [](http::ResponseWriter&, http::Request&) {};
  MakeRequestLog(log.Logger())(w, r, next);
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(std::regex_match(Parse(log.Text()).time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// A reader of standard output that stops reading must not stop the service: the request log leaves through the log
// queue, so requests are answered while the pipe is full, and their lines arrive whole once it is read again.
TEST(RequestLogBackPressure, RequestsAreAnsweredWhileNobodyReadsTheLog) {
  constexpr int kRequests = 1000;  // some 250 KiB of log, far beyond what the pipe holds
  testing::StalledPipe pipe;
  log::Logger front_door(pipe.In(), "[velk] ", 0);
  // The step and the logger are declared before the server, so they outlive the handler that
  // refers to them.
  auto step = MakeRequestLog(front_door);
  http::Server server([&step](http::ResponseWriter& w, http::Request& r) {
    auto answer = [](http::ResponseWriter& reply, http::Request&) { reply.Write("ok"); };
    step(w, r, answer);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&server] { (void)server.Serve(); });
  const std::string path = "/" + std::string(200, 'p');
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    const auto reply = testing::Fetch(server.Port(), testing::Get(path));
    // Stops at the first failure, so answered tells how many requests got through before it.
    if (!reply || reply->status != 200 || reply->body != "ok") break;
  }
  EXPECT_EQ(answered, kRequests) << "a request after " << answered << " went unanswered";

  // Reading must resume before the flush, which could not drain the queue into a full pipe. The
  // server is stopped before join because Serve runs on that thread.
  pipe.Resume();
  log::Lines().Flush();
  server.Stop();
  serving.join();
  const std::string text = pipe.Finish();
  std::istringstream lines(text);
  int logged = 0;
  // getline strips the newline that Parse requires, so it is put back. A line cut short or mixed
  // with another fails to parse.
  for (std::string line; std::getline(lines, line); ++logged) Parse(line + "\n");
  EXPECT_EQ(logged, kRequests);
}

}  // namespace
}  // namespace velk::app
