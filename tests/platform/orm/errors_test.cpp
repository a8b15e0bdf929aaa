/*
 * Tests how the errors of one operation are gathered into a single result and what reaches the
 * error log. The fixture sends the log into a pipe, a test adds errors to an OperationErrors, and
 * Drain() returns the text logged since its last call for comparison. ErrorLogEntry is checked on
 * its own, without the pipe.
 */
#include "platform/orm/errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace velk::orm {
namespace {

// Captures the mapper error log in a pipe for the life of a test.
class ErrorLogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking so that Drain() stops when the pipe is empty: the fixture itself keeps the
    // write end open, so a blocking read would wait for ever instead of seeing an end of file.
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    SetErrorLogOutput(fds_[1]);
  }
  void TearDown() override {
    // The order counts: entries still pending go into the pipe first, then the log leaves it, and
    // only then are its two ends closed.
    FlushErrorLog();
    SetErrorLogOutput(STDOUT_FILENO);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string Drain() {
    FlushErrorLog();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(ErrorLogCapture, NoErrorGivesNoError) {
  OperationErrors errors;
  errors.Add(error::Error());
  EXPECT_FALSE(errors.Failed());
  EXPECT_FALSE(errors.Result());
  EXPECT_EQ(Drain(), "");
}

TEST_F(ErrorLogCapture, OneErrorIsPassedOnAsTheSameObjectAndLoggedOnce) {
  const error::Error e("Error 1146: Table 'velk.files' doesn't exist");
  OperationErrors errors;
  errors.Add(e);
  errors.Add(e);
  EXPECT_TRUE(errors.Failed());
  EXPECT_TRUE(errors.Result().SameAs(e));
  const std::string log = Drain();
  // regex_match has to cover the whole log, so a second entry for the repeated Add would fail
  // here. The time is matched by its shape alone.
  const std::regex entry(
      "\r\n\x1b\\[35m\\(Error 1146: Table 'velk.files' doesn't exist\\)\x1b\\[0m \n"
      "\x1b\\[33m\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\]\x1b\\[0m \x1b\\[31;1m \x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(log, entry)) << log;
}

// The entry's own escape sequences stay; those a stored value carries into the message do not reach a terminal.
TEST(ErrorLogEntry, ControlBytesInTheMessageAreEscaped) {
  const std::string entry = ErrorLogEntry("Error 1062: Duplicate entry 'a\nb\x1b[2J' for key 'x'");
  EXPECT_EQ(entry.substr(0, entry.find(')') + 1),
            "\r\n\x1b[35m(Error 1062: Duplicate entry 'a\\nb\\x1b[2J' for key 'x')");
}

TEST_F(ErrorLogCapture, SeveralErrorsJoinInOrderSameTextTwiceIsTwoErrors) {
  const error::Error a("first");
  OperationErrors errors;
  errors.Add(a);
  errors.Add(error::Error("second"));
  errors.Add(a);
  // The second Add of a changed nothing, while this new object with the same text counts as a
  // third error: identity decides, not text.
  errors.Add(error::Error("first"));
  EXPECT_EQ(errors.Result().Message(), "first; second; first");
  const std::string log = Drain();
  const std::size_t first = log.find("(first)");
  const std::size_t second = log.find("(second)");
  const std::size_t again = log.find("(first)", first + 1);
  ASSERT_NE(again, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, again);
  EXPECT_EQ(log.find("(first)", again + 1), std::string::npos) << "the same object is logged once";
}

TEST_F(ErrorLogCapture, NotFoundReplacesEverythingAndIsNotLogged) {
  OperationErrors errors;
  errors.SetNotFound();
  EXPECT_TRUE(errors.Failed());
  EXPECT_EQ(errors.Result().Message(), "record not found");
  EXPECT_TRUE(errors.Result().SameAs(ErrRecordNotFound()));
  EXPECT_EQ(Drain(), "");

  OperationErrors mixed;
  mixed.Add(error::Error("earlier"));
  mixed.SetNotFound();
  EXPECT_EQ(mixed.Result().Message(), "record not found");
  EXPECT_TRUE(IsRecordNotFound(mixed.Result()));
}

}  // namespace
}  // namespace velk::orm
