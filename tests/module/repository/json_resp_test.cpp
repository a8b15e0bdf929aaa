/*
 * Checks the bytes that JSONResp and JSONStream hand to a ResponseWriter, in compact and indented
 * layout, and what is left behind when encoding fails. Each table case sets the process-wide
 * module::Conf.Debug, lets its function write to a ResponseRecorder and compares the recorded
 * body. Without a layout argument the flag decides: true gives indented text, false compact text.
 * Tests that change the flag put the old value back, since the whole process shares it.
 */
#include "module/repository/json_resp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include "files/records.hpp"
#include "module/config.hpp"
#include "module/errors/errors.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::repository {
namespace {

// 1'700'000'000 seconds is 2023-11-14T22:13:20 in UTC, and the offset of 3600 seconds turns it
// into 23:13:20+01:00 in the expected texts. Storage is left at its defaults, which is why its
// times are printed as year 1.
files::File OneFile() {
  files::File f;
  f.base.ID = 1;
  f.base.CreatedAt = time::Time::FromUnix(1'700'000'000, 0, 3600);
  f.base.UpdatedAt = f.base.CreatedAt;
  f.StorageID = 1;
  f.RelativePath = "a.txt";
  return f;
}

struct RespCase {
  std::string name;
  std::function<void(http::ResponseWriter&)> respond;
  // Goes into module::Conf.Debug before respond runs.
  bool debug;
  std::string body;

  friend std::ostream& operator<<(std::ostream& os, const RespCase& c) { return os << c.name; }
};

class JSONRespTest : public ::testing::TestWithParam<RespCase> {
 protected:
  // Saving here and restoring in TearDown keeps the cases independent of their order, even after a
  // failed expectation.
  void SetUp() override { saved_debug_ = module::Conf.Debug; }
  void TearDown() override { module::Conf.Debug = saved_debug_; }

  testing::ResponseRecorder rec_;

 private:
  bool saved_debug_ = false;
};

// A status of 200 with no status write means that the body write alone implied it. JSONResp sets
// no header either, Content-Type included.
TEST_P(JSONRespTest, WritesOneDocumentAndNoHeader) {
  module::Conf.Debug = GetParam().debug;
  GetParam().respond(rec_);
  EXPECT_EQ(rec_.body, GetParam().body);
  EXPECT_EQ(rec_.body_writes, 1);
  EXPECT_EQ(rec_.status_writes, 0);
  EXPECT_EQ(rec_.status, 200);
  EXPECT_EQ(rec_.headers.begin(), rec_.headers.end());
}

// Each nesting level adds one space: the object stands at one, its fields at two and the fields of
// Storage at three. Both layouts end with a newline.
const std::string kOneFileIndented =
    "[\n"
    " {\n"
    "  \"ID\": 1,\n"
    "  \"CreatedAt\": \"2023-11-14T23:13:20+01:00\",\n"
    "  \"UpdatedAt\": \"2023-11-14T23:13:20+01:00\",\n"
    "  \"DeletedAt\": null,\n"
    "  \"Storage\": {\n"
    "   \"ID\": 0,\n"
    "   \"CreatedAt\": \"0001-01-01T00:00:00Z\",\n"
    "   \"UpdatedAt\": \"0001-01-01T00:00:00Z\",\n"
    "   \"DeletedAt\": null,\n"
    "   \"AbsolutePath\": \"\"\n"
    "  },\n"
    "  \"StorageID\": 1,\n"
    "  \"RelativePath\": \"a.txt\",\n"
    "  \"FileType\": 0\n"
    " }\n"
    "]\n";

const std::string kOneFileCompact =
    "[{\"ID\":1,\"CreatedAt\":\"2023-11-14T23:13:20+01:00\",\"UpdatedAt\":\"2023-11-14T23:13:20+01:00\","
    "\"DeletedAt\":null,\"Storage\":{\"ID\":0,\"CreatedAt\":\"0001-01-01T00:00:00Z\","
    "\"UpdatedAt\":\"0001-01-01T00:00:00Z\",\"DeletedAt\":null,\"AbsolutePath\":\"\"},\"StorageID\":1,"
    "\"RelativePath\":\"a.txt\",\"FileType\":0}]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONRespTest,
    ::testing::Values(
        RespCase{"DoneCompact", [](http::ResponseWriter& w) { JSONResp(w, "done"); }, false, "\"done\"\n"},
        RespCase{"DoneDebug", [](http::ResponseWriter& w) { JSONResp(w, std::string("done")); }, true, "\"done\"\n"},
        RespCase{"EmptyListCompact", [](http::ResponseWriter& w) { JSONResp(w, std::vector<files::File>{}); }, false,
                 "[]\n"},
        RespCase{"EmptyListDebug", [](http::ResponseWriter& w) { JSONResp(w, std::vector<files::File>{}); }, true,
                 "[]\n"},
        RespCase{"OneRecordCompact", [](http::ResponseWriter& w) { JSONResp(w, std::vector{OneFile()}); }, false,
                 kOneFileCompact},
        RespCase{"OneRecordDebug", [](http::ResponseWriter& w) { JSONResp(w, std::vector{OneFile()}); }, true,
                 kOneFileIndented},
        RespCase{"HtmlEscapedInDebug", [](http::ResponseWriter& w) { JSONResp(w, "<a&b>"); }, true,
                 "\"\\u003ca\\u0026b\\u003e\"\n"},
        // A layout passed by the caller is the one used, whatever the process-wide configuration says.
        RespCase{"PassedIndentOverConf", [](http::ResponseWriter& w) { JSONResp(w, std::vector{OneFile()}, true); },
                 false, kOneFileIndented},
        RespCase{"PassedCompactOverConf", [](http::ResponseWriter& w) { JSONResp(w, std::vector{OneFile()}, false); },
                 true, kOneFileCompact},
        RespCase{"StreamPassedCompactOverConf",
                 [](http::ResponseWriter& w) {
                   // Writing through the stream by hand must give the same bytes, in one write, as
                   // JSONResp with false as its third argument.
                   JSONStream stream(w, false);
                   json::WriteValue(stream.Writer(), std::vector{OneFile()});
                   stream.Finish();
                 },
                 true, kOneFileCompact}),
    velk::testing::CaseName());

TEST(JSONRespFailureTest, EncodingFailureRaisesErrEncodingJSONAndWritesNothing) {
  files::File bad = OneFile();
  // The year needs five digits here, one more than the encoded form has room for.
  bad.base.UpdatedAt = time::Time::FromUnix(253'402'300'800, 0, 0);  // 10000-01-01T00:00:00Z
  testing::ResponseRecorder rec;
  unsigned line = 0;
  try {
    // The error must name the line of the JSONResp call, so the number is taken directly above it.
    // Putting anything between these two statements makes the comparison of e.where().line fail.
    line = std::source_location::current().line() + 1;  // the next line
    JSONResp(rec, std::vector{bad});
    ADD_FAILURE() << "JSONResp returned";
  } catch (const errors::MetaError& e) {
    EXPECT_EQ(e.httpStatus(), 500);
    EXPECT_TRUE(e.outerError().SameAs(errors::ErrEncodingJSON));
    // rfind with position 0 can match only at the start, so this is a prefix test; the size check
    // then asks for a cause after the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Error encoding JSON: ", 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), std::string("Error encoding JSON: ").size());
    EXPECT_EQ(e.where().file, std::source_location::current().file_name());
    EXPECT_EQ(e.where().line, line);
  }
  EXPECT_EQ(rec.body, "");
  EXPECT_EQ(rec.status, 0);
}

// A document larger than one piece leaves in several writes that join to the same text; a bad time in its last
// record is found before anything is written.
TEST(JSONRespStreamTest, LargeDocumentLeavesInPiecesAndFailsBeforeTheFirst) {
  // This test has no fixture, so it saves and restores the flag by hand.
  const bool debug = module::Conf.Debug;
  module::Conf.Debug = true;
  std::vector<files::File> many(2000, OneFile());
  testing::ResponseRecorder rec;
  JSONResp(rec, many);
  EXPECT_GT(rec.body_writes, 1);
  // EncodeIndented gives the text without the closing newline, so it is added before comparing.
  EXPECT_EQ(rec.body, json::EncodeIndented(many).text + "\n");

  many.back().base.CreatedAt = time::Time::FromUnix(-62'167'219'201, 0, 0);  // one second before the year 0
  testing::ResponseRecorder failed;
  EXPECT_THROW(JSONResp(failed, many), errors::MetaError);
  // With no body and no status written, the caller is still free to send an error reply.
  EXPECT_EQ(failed.body_writes, 0);
  EXPECT_EQ(failed.status, 0);
  module::Conf.Debug = debug;
}

}  // namespace
}  // namespace velk::repository
