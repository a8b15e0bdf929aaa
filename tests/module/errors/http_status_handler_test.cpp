/*
 * Runs the error-reporting step around handlers that throw and checks the reply and the log line
 * that result. The fixture's Serve passes a handler to the step as its next, with a recorder in
 * place of a connection and the standard log captured, so each test raises something inside and
 * then reads rec_ and log_. Single tests cover a handler that raises nothing, the call site in the
 * log, headers set earlier and use as a middleware. A table then covers the types of value that
 * can be thrown.
 */
#include "module/errors/http_status_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "module/errors/errors.hpp"
#include "platform/log/log.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::errors {
namespace {

// Sends the standard log to a temporary file for the life of the object.
struct LogCapture : velk::testing::CapturedLog {
  LogCapture() : CapturedLog(log::Standard()) {}
};

class HTTPStatusHandlerTest : public ::testing::Test {
 protected:
  void Serve(const std::function<void(http::ResponseWriter&, http::Request&)>& next) {
    NewHTTPStatusHandler().ServeHTTP(rec_, req_, next);
  }

  LogCapture log_;
  testing::ResponseRecorder rec_;
  http::Request req_;
};

TEST_F(HTTPStatusHandlerTest, NothingRaisedLeavesTheReplyAlone) {
  Serve([](http::ResponseWriter& w, http::Request&) {
    w.Header().set("Content-Type", "application/json");
    w.WriteHeader(201);
    w.Write("ok");
  });
  EXPECT_EQ(rec_.status, 201);
  EXPECT_EQ(rec_.body, "ok");
  EXPECT_EQ(rec_.HeaderValue("Content-Type"), "application/json");
  // The step adds nosniff to error replies, so its absence here shows that an ordinary reply
  // passes through without additions.
  EXPECT_EQ(rec_.HeaderValue("X-Content-Type-Options"), "");
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(HTTPStatusHandlerTest, NotFoundGivesThe30ByteBodyAndLogsTheCallSite) {
  unsigned line = 0;
  Serve([&line](http::ResponseWriter&, http::Request&) {
    // HandleError reports the line it is called from, so the call must stay directly below this
    // line. The lambda has finished when Serve returns, so line is set before the expected text is
    // built from it.
    line = std::source_location::current().line() + 1;  // the next line
    HandleError(ErrDatabase, error::Error("record not found"));
  });
  EXPECT_EQ(rec_.status, 404);
  EXPECT_EQ(rec_.body, "{\"status\":\"record not found\"}\n");
  // 11 bytes up to the opening quote of the value, 16 for "record not found", 2 to close the
  // string and the object, and 1 for the line feed make 30.
  EXPECT_EQ(rec_.body.size(), 30u);
  EXPECT_EQ(rec_.body_writes, 1);
  EXPECT_EQ(rec_.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec_.HeaderValue("X-Content-Type-Options"), "nosniff");

  // The search looks for the location and message anywhere in the log, so text ahead of them on
  // the line does not matter.
  const std::string expected =
      std::string(std::source_location::current().file_name()) + ":" + std::to_string(line) + ": record not found\n";
  const std::string logged = log_.Text();
  EXPECT_NE(logged.find(expected), std::string::npos) << logged;
  // The first line feed is also the last byte, which rules out a second line.
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one line: " << logged;
}

// The origin headers must survive the raise, or a browser would withhold the error reply from a
// page on another origin. Content-Type is different: the body is now the step's own, so the
// handler's value has to give way.
TEST_F(HTTPStatusHandlerTest, HeadersSetBeforeTheRaiseStayAndContentTypeIsReplaced) {
  Serve([](http::ResponseWriter& w, http::Request&) {
    w.Header().set("Vary", "Origin");
    w.Header().set("Access-Control-Allow-Origin", "http://localhost:4200");
    w.Header().set("Content-Type", "application/json");
    HandleError(ErrReadingFile, error::Error("open /x: no such file or directory"));
  });
  EXPECT_EQ(rec_.status, 500);
  EXPECT_EQ(rec_.body, "{\"status\":\"Error reading file: open /x: no such file or directory\"}\n");
  EXPECT_EQ(rec_.HeaderValue("Vary"), "Origin");
  EXPECT_EQ(rec_.HeaderValue("Access-Control-Allow-Origin"), "http://localhost:4200");
  // A count of one shows that the old value was replaced and not joined by a second header.
  EXPECT_EQ(rec_.headers.count("Content-Type"), 1u);
  EXPECT_EQ(rec_.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(HTTPStatusHandlerTest, WorksAsAChainMiddleware) {
  const http::Middleware middleware = NewHTTPStatusHandler().AsMiddleware();
  // A StatusError brings its own status, so 418 reaches the reply although no error kind is
  // involved.
  auto next = [](http::ResponseWriter&, http::Request&) { throw StatusError(error::Error("teapot"), 418); };
  middleware(rec_, req_, next);
  EXPECT_EQ(rec_.status, 418);
  EXPECT_EQ(rec_.body, "{\"status\":\"teapot\"}\n");
}

// A type declared only here, which the step cannot recognise; it exercises the fallback text
// "unknown error" with status 500.
struct Custom {};

struct RaisedCase {
  std::string name;
  // Kept as a function because the throw has to happen inside Serve, with the step already on the
  // stack to catch it.
  std::function<void()> raise;
  int status;
  std::string body;  // without the final line feed
  std::string log;   // expected at the end of the log line, without the line feed

  friend std::ostream& operator<<(std::ostream& os, const RaisedCase& c) { return os << c.name; }
};

// Adds the parameter to the existing fixture, so the table cases share Serve, the recorder and the
// captured log with the tests above.
class RaisedValueTest : public HTTPStatusHandlerTest, public ::testing::WithParamInterface<RaisedCase> {};

TEST_P(RaisedValueTest, AnswersAndLogs) {
  Serve([](http::ResponseWriter&, http::Request&) { GetParam().raise(); });
  EXPECT_EQ(rec_.status, GetParam().status);
  EXPECT_EQ(rec_.body, GetParam().body + "\n");
  EXPECT_EQ(rec_.body_writes, 1);
  EXPECT_EQ(rec_.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec_.HeaderValue("X-Content-Type-Options"), "nosniff");
  const std::string logged = log_.Text();
  const std::string tail = GetParam().log + "\n";
  // Stops the test when the log is shorter than the expected tail; the unsigned subtraction below
  // would otherwise wrap to a huge offset and substr would throw.
  ASSERT_GE(logged.size(), tail.size());
  EXPECT_EQ(logged.substr(logged.size() - tail.size()), tail);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RaisedValueTest,
    ::testing::Values(RaisedCase{"Text", [] { throw std::string("plain text"); }, 500, "{\"status\":\"plain text\"}",
                                 "unknown:0: plain text"},
                      RaisedCase{"CString", [] { throw "c text"; }, 500, "{\"status\":\"c text\"}",
                                 "unknown:0: c text"},
                      RaisedCase{"Int", [] { throw 42; }, 500, "{\"status\":\"42\"}", "unknown:0: 42"},
                      RaisedCase{"NegativeLong", [] { throw -7L; }, 500, "{\"status\":\"-7\"}", "unknown:0: -7"},
                      RaisedCase{"RuntimeError", [] { throw std::runtime_error("boom"); }, 500, "{\"status\":\"boom\"}",
                                 "unknown:0: boom"},
                      RaisedCase{"ErrorValue", [] { throw error::Error("bare error"); }, 500,
                                 "{\"status\":\"bare error\"}", "unknown:0: bare error"},
                      RaisedCase{"UnknownType", [] { throw Custom{}; }, 500, "{\"status\":\"unknown error\"}",
                                 "unknown:0: unknown error"},
                      RaisedCase{"HtmlIsEscaped", [] { throw std::string("<b>bold</b> & \"q\""); }, 500,
                                 "{\"status\":\"\\u003cb\\u003ebold\\u003c/b\\u003e \\u0026 \\\"q\\\"\"}",
                                 "unknown:0: <b>bold</b> & \"q\""},
                      RaisedCase{"MetaErrorWithoutLocation",
                                 [] { throw NewMetaError(ErrRetrievingTestData, error::Error("offline")); }, 502,
                                 "{\"status\":\"Error receiving Testdata: offline\"}",
                                 "unknown:0: Error receiving Testdata: offline"},
                      RaisedCase{"StatusErrorWithLocation",
                                 [] {
                                   // With a location given, the log line starts from it, as
                                   // "files/x.cpp:12: gone", while the body shows the client only
                                   // the message.
                                   throw StatusError(error::Error("gone"), 410, {"files/x.cpp", 12});
                                 },
                                 410, "{\"status\":\"gone\"}", "files/x.cpp:12: gone"},
                      // A path from a stored record must not split the line or reach a terminal as a control sequence.
                      RaisedCase{"ControlBytesAreEscapedInTheLogOnly",
                                 [] { throw std::runtime_error("open /srv/a\nb\x1b[2J: no such file"); }, 500,
                                 "{\"status\":\"open /srv/a\\nb\\u001b[2J: no such file\"}",
                                 "unknown:0: open /srv/a\\nb\\x1b[2J: no such file"}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::errors
