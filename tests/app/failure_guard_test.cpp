/*
 * Runs the middleware from MakeFailureGuard around handlers that throw and checks that the
 * exception becomes a reply and a log entry instead of escaping. A table covers the kinds of value
 * thrown and the text each one yields. The fixture tests cover what surrounds a failure: headers
 * or a body already written, a coroutine stack, later requests and a request log nested inside the
 * guard.
 */
#include "app/failure_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "app/request_log.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::app {
namespace {

using testing::CapturedLog;

// Upper bound in bytes for the trace alone; the "PANIC: " line before it is not counted.
constexpr std::size_t kTraceLimit = 8192;

// Neither an exception class, a string nor a number, so the guard has no text to take from it.
struct Odd {};

// raise throws the value and text is what must follow "PANIC: ". The throw sits in a std::function
// so that values of unrelated types fit one table.
struct ThrowCase {
  std::string name;
  std::function<void()> raise;
  std::string text;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

// The two large or negative numbers guard the sign: 18446744073709551615 is the greatest 64-bit
// unsigned value and would read as -1 if it were printed as signed.
std::vector<ThrowCase> ThrowCases() {
  return {
      {"StdException", [] { throw std::runtime_error("boom"); }, "boom"},
      {"LogicError", [] { throw std::out_of_range("index 7 out of range"); }, "index 7 out of range"},
      {"String", [] { throw std::string("boom"); }, "boom"},
      {"CString", [] { throw "boom"; }, "boom"},
      {"Int", [] { throw 42; }, "42"},
      {"NegativeLong", [] { throw -7L; }, "-7"},
      {"UnsignedLongLong", [] { throw 18446744073709551615ULL; }, "18446744073709551615"},
      {"ValueWithoutText", [] { throw Odd{}; }, "unknown failure (a value of a type without text)"},
  };
}

class FailureGuardTest : public ::testing::TestWithParam<ThrowCase> {};

// The client and the log must get the same text, which is the head line followed by a trace that
// is not empty.
TEST_P(FailureGuardTest, AnswersFiveHundredWithTextAndTrace) {
  CapturedLog log;
  auto guard = MakeFailureGuard(log.Logger());
  http::Request r;
  r.method = "GET";
  r.path = "/";
  testing::ResponseRecorder w;
  auto next = [&](http::ResponseWriter&, http::Request&) { GetParam().raise(); };
  EXPECT_NO_THROW(guard(w, r, next));

  const std::string head = "PANIC: " + GetParam().text + "\n";
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  // ASSERT rather than EXPECT, because substr below throws when the body is shorter than head.
  ASSERT_EQ(w.body.compare(0, head.size(), head), 0) << w.body;
  const std::string trace = w.body.substr(head.size());
  EXPECT_FALSE(trace.empty());
  EXPECT_LE(trace.size(), kTraceLimit);

  std::string logged = log.Text();
  // The log entry is the body behind the logger's prefix. A newline is expected on top only when
  // the body does not already end in one.
  std::string expected = "[velk] " + w.body;
  if (expected.back() != '\n') expected += '\n';
  EXPECT_EQ(logged, expected);
}

INSTANTIATE_TEST_SUITE_P(Values, FailureGuardTest, ::testing::ValuesIn(ThrowCases()), velk::testing::CaseName());

// log_ must stay declared before guard_: members are initialised in this order, and guard_'s
// initialiser calls log_.Logger().
class FailureGuard : public ::testing::Test {
 protected:
  CapturedLog log_;
  http::Middleware guard_ = MakeFailureGuard(log_.Logger());
  http::Request request_;
  testing::ResponseRecorder writer_;
};

TEST_F(FailureGuard, PassesAnsweredRequestsThroughUntouched) {
  auto next = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(201);
    w.Write("made");
  };
  guard_(writer_, request_, next);
  EXPECT_EQ(writer_.status, 201);
  EXPECT_EQ(writer_.body, "made");
  // The guard must not set its text/plain type on a reply that did not fail.
  EXPECT_EQ(writer_.headers.count("Content-Type"), 0u);
  EXPECT_EQ(log_.Text(), "");
}

// The handler's type must survive, and a count of 1 shows that the guard adds no second
// Content-Type field beside it.
TEST_F(FailureGuard, KeepsAContentTypeAlreadySet) {
  auto next = [](http::ResponseWriter& w, http::Request&) {
    w.Header().set("Content-Type", "application/json");
    throw std::runtime_error("boom");
  };
  guard_(writer_, request_, next);
  EXPECT_EQ(writer_.status, 500);
  EXPECT_EQ(writer_.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(writer_.headers.count("Content-Type"), 1u);
}

TEST_F(FailureGuard, TextFollowsWhatWasAlreadyWritten) {
  auto next = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(404);
    w.Write("partial");
    throw std::runtime_error("boom");
  };
  guard_(writer_, request_, next);
  EXPECT_EQ(writer_.status, 404);  // the first status stands
  // rfind with position 0 matches only at the start, so this asks whether the body begins with the
  // partial text followed directly by the head line.
  EXPECT_EQ(writer_.body.rfind("partialPANIC: boom\n", 0), 0u) << writer_.body;
}

// Connections run on coroutine stacks of their own: the trace must be taken there, and its walk must end there.
TEST_F(FailureGuard, TracesTheFailingConnectionOnItsCoroutineStack) {
  boost::asio::io_context loop;
  auto failing = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom on a coroutine"); };
  // The stack is 256 KiB with a guard page below it, so an overrun faults instead of spilling into
  // other memory.
  boost::asio::spawn(
      loop, std::allocator_arg, boost::context::protected_fixedsize_stack(256 * 1024),
      [&](boost::asio::yield_context) { guard_(writer_, request_, failing); }, boost::asio::detached);
  // run() returns once the coroutine has finished, so the checks below see the complete reply and
  // the captured locals outlive their use.
  loop.run();
  EXPECT_EQ(writer_.status, 500);
  const std::string head = "PANIC: boom on a coroutine\n";
  ASSERT_EQ(writer_.body.compare(0, head.size(), head), 0) << writer_.body;
  // The search starts behind the head line, so only the trace itself can supply the entry numbered
  // 1.
  EXPECT_NE(writer_.body.find(" 1# ", head.size()), std::string::npos) << writer_.body;
}

TEST_F(FailureGuard, StaysUsableAfterAFailure) {
  auto failing = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); };
  guard_(writer_, request_, failing);
  // Kept to show that the successful second request leaves the log as it was.
  const std::string after_failure = log_.Text();

  testing::ResponseRecorder second;
  auto fine = [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); };
  guard_(second, request_, fine);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(log_.Text(), after_failure);  // nothing more was logged
}

TEST_F(FailureGuard, RequestLogInsideTheGuardWritesNoLineForAFailure) {
  auto request_log = MakeRequestLog(log_.Logger());
  auto failing = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); };
  // The exception leaves through request_log first and reaches the guard afterwards.
  auto logged_failing = [&](http::ResponseWriter& w, http::Request& r) { request_log(w, r, failing); };
  guard_(writer_, request_, logged_failing);
  const std::string logged = log_.Text();
  EXPECT_EQ(logged.rfind("[velk] PANIC: boom\n", 0), 0u) << logged;
  // " | " separates the fields of a request-log line, so its absence means that no such line was
  // written.
  EXPECT_EQ(logged.find(" | "), std::string::npos) << logged;
}

}  // namespace
}  // namespace velk::app
