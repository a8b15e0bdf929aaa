/*
 * Checks the limits and syntax rules applied to raw request bytes: the head, the chunk lines and
 * the trailers. Head cases run twice, once with the bytes complete and once growing by a byte per
 * call, and both runs must end in the same scan result. The scan object carries its progress
 * between calls, so a fresh one is used for each run. Further tests judge chunk data the parser
 * left unread, the length of a chunk line and the search for a token in a header value.
 */
#include "platform/http/request_head.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/http/chunk_limits.hpp"
#include "tests/support/case_name.hpp"

namespace velk::http {
namespace {

// The head limit handed to each scan: 1 MiB, or 1048576 bytes.
constexpr std::size_t kLimit = 1 << 20;

struct HeadCase {
  std::string name;
  std::string bytes;
  int status;             ///< 0: accepted
  std::size_t end;        ///< where the head ends when accepted; 0 when it is still incomplete
  std::size_t begin = 0;  ///< where the request line starts
  std::size_t minor = 0;  ///< where a minor version to read as 1 sits
};

void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class ScanRequestHeadTest : public ::testing::TestWithParam<HeadCase> {
 protected:
  // Compares a finished scan with the current case, for both ways of feeding the bytes.
  void Expect(const HeadScan& scan) {
    const HeadCase& c = GetParam();
    EXPECT_EQ(scan.status, c.status);
    // After a refusal the offsets aren't part of the expected result, so they go unchecked.
    if (c.status != 0) return;
    EXPECT_EQ(scan.end, c.end);
    EXPECT_EQ(scan.begin, c.begin);
    EXPECT_EQ(scan.minor_version, c.minor);
  }
};

TEST_P(ScanRequestHeadTest, DecidesOnTheWholeHead) {
  HeadScan scan;
  ScanRequestHead(GetParam().bytes, kLimit, scan);
  Expect(scan);
}

// The state carried between reads must give the same answer as one look at all the bytes.
TEST_P(ScanRequestHeadTest, DecidesAlikeWhenTheBytesComeOneByOne) {
  HeadScan scan;
  const std::string& bytes = GetParam().bytes;
  // Each call gets the whole prefix so far, not just the new byte. The loop stops at a verdict or
  // a found end, so with a body after the head the body's bytes are never passed in.
  for (std::size_t n = 1; n <= bytes.size() && scan.status == 0 && scan.end == 0; ++n)
    ScanRequestHead(std::string_view(bytes).substr(0, n), kLimit, scan);
  Expect(scan);
}

// 27 bytes long: 16 for the request line, 9 for the Host line and 2 for the empty line.
const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Makes the shortest practical field lines, 5 bytes each, so that the field count is reached long
// before the size limit.
std::string FieldLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "a:b\r\n";
  return lines;
}

// Offsets count from the first byte, skipped empty lines included: two of them move begin to 4 and
// the end from 27 to 31. In GET / HTTP/1.2 the minor digit sits at 13, or at 15 after one empty
// line. Two hundred fields end at 16 + 1000 + 2 = 1018. The cases without an end show that a limit
// is enforced as soon as it is passed, without waiting for the line or head to finish.
INSTANTIATE_TEST_SUITE_P(
    Heads, ScanRequestHeadTest,
    ::testing::Values(
        HeadCase{"Plain", kGet, 0, kGet.size()}, HeadCase{"BodyAfterTheHead", kGet + "abc", 0, kGet.size()},
        HeadCase{"Incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", 0, 0},
        HeadCase{"EndsInCarriageReturn", "GET / HTTP/1.1\r", 0, 0},
        HeadCase{"EmptyLinesFirst", "\r\n\r\n" + kGet, 0, kGet.size() + 4, 4},
        HeadCase{"Http12", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 0, kGet.size(), 0, 13},
        HeadCase{"Http12AfterEmptyLine", "\r\nGET / HTTP/1.2\r\nHost: x\r\n\r\n", 0, kGet.size() + 2, 2, 15},
        HeadCase{"Http10", "GET / HTTP/1.0\r\n\r\n", 0, 18}, HeadCase{"Http20", "GET / HTTP/2.0\r\n\r\n", 505, 0},
        HeadCase{"Http09", "GET / HTTP/0.9\r\n\r\n", 400, 0},
        HeadCase{"BareLineFeed", "GET / HTTP/1.1\nHost: x\n\n", 400, 0},
        HeadCase{"BareCarriageReturnInField", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", 400, 0},
        HeadCase{"LeadingBareLineFeed", "\n" + kGet, 400, 0},
        HeadCase{"ObsFold", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400, 0},
        HeadCase{"ObsFoldWithTab", "GET / HTTP/1.1\r\nHost: x\r\n\ty\r\n\r\n", 400, 0},
        HeadCase{"NoMethod", " / HTTP/1.1\r\n\r\n", 400, 0},
        HeadCase{"MethodWithSeparator", "GE(T / HTTP/1.1\r\n\r\n", 400, 0},
        HeadCase{"ControlByteInTarget", "GET /\x01 HTTP/1.1\r\n\r\n", 400, 0},
        HeadCase{"NoVersion", "GET /\r\n\r\n", 400, 0}, HeadCase{"LowerCaseVersion", "GET / http/1.1\r\n\r\n", 400, 0},
        HeadCase{"TargetOver64KiB", "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\n\r\n", 414, 0},
        HeadCase{"TargetOver64KiBWithoutItsEnd", "GET /" + std::string(kMaxTargetBytes + 2000, 'a'), 414, 0},
        HeadCase{"RequestLineWithoutEnd", "GET / HTTP/1.1" + std::string(kMaxTargetBytes + 2000, 'x'), 400, 0},
        HeadCase{"FieldLineOverTheLimit", "GET / HTTP/1.1\r\nX: " + std::string(kMaxFieldLineBytes, 'a') + "\r\n\r\n",
                 431, 0},
        HeadCase{"FieldLineOverTheLimitWithoutItsEnd", "GET / HTTP/1.1\r\nX: " + std::string(kMaxFieldLineBytes, 'a'),
                 431, 0},
        HeadCase{"TwoHundredFields", "GET / HTTP/1.1\r\n" + FieldLines(200) + "\r\n", 0, 16 + 200 * 5 + 2},
        HeadCase{"Over200Fields", "GET / HTTP/1.1\r\n" + FieldLines(201) + "\r\n", 431, 0},
        HeadCase{"Over200FieldsWithoutTheEnd", "GET / HTTP/1.1\r\n" + FieldLines(201), 431, 0},
        HeadCase{"HeadOverTheLimit",
                 "GET / HTTP/1.1\r\n" +
                     [] {
                       std::string fields;
                       while (fields.size() < kLimit) fields += "X: " + std::string(1000, 'a') + "\r\n";
                       return fields;
                     }(),
                 431, 0}),
    velk::testing::CaseName());

struct BacklogCase {
  std::string name;
  std::string unparsed;
  int status;
  // The buffer size to allow for when more trailer bytes may come; 0 in the refused cases.
  std::size_t needed;
};

void PrintTo(const BacklogCase& c, std::ostream* out) { *out << c.name; }

class ChunkBacklogTest : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(ChunkBacklogTest, JudgesWhatTheParserLeft) {
  // Starts at a value no case expects, so a 0 afterwards proves that the function wrote it.
  std::size_t needed = 1;
  EXPECT_EQ(ChunkBacklogStatus(GetParam().unparsed, 1000, needed), GetParam().status);
  EXPECT_EQ(needed, GetParam().needed);
}

// The 1000 passed as the limit covers the trailers alone, so the last chunk's line is added to it:
// "\r\n0\r\n" takes 5 bytes and gives 1005, "00;a=b\r\n" takes 8 and gives 1008.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkBacklogTest,
    ::testing::Values(BacklogCase{"LongLine", "1;" + std::string(kMaxChunkLineBytes + 10, 'e'), 400, 0},
                      BacklogCase{"LongLineAfterAChunk", "\r\n1;" + std::string(kMaxChunkLineBytes + 10, 'e'), 400, 0},
                      BacklogCase{"LongLastLine", "0;" + std::string(kMaxChunkLineBytes, 'e') + "\r\n", 400, 0},
                      BacklogCase{"TrailersMayGrow", "\r\n0\r\nX-T: 1\r\n", 0, 5 + 1000},
                      BacklogCase{"TrailersOfLastChunkWithExtension", "00;a=b\r\nX: y", 0, 8 + 1000},
                      BacklogCase{"TrailersOverTheLimit", "0\r\n" + std::string(1000, 't'), 431, 0},
                      BacklogCase{"CompleteLineOfAnotherChunk", "5\r\nab", 400, 0}),
    velk::testing::CaseName());

// The size counts by its hex digits: 0x100 takes three, so with kMaxChunkLineBytes - 2 bytes of
// extension the line is one byte over. A line of exactly the limit passes.
TEST(ChunkLineTooLong, CountsTheSizeDigitsAndTheExtensions) {
  EXPECT_FALSE(ChunkLineTooLong(1, std::string(kMaxChunkLineBytes - 1, 'e')));
  EXPECT_TRUE(ChunkLineTooLong(1, std::string(kMaxChunkLineBytes, 'e')));
  EXPECT_TRUE(ChunkLineTooLong(0x100, std::string(kMaxChunkLineBytes - 2, 'e')));
}

// Tokens are separated by commas, stripped of blanks and compared whole without regard to case, so
// closed doesn't match close.
TEST(RequestHead, HeaderHasToken) {
  EXPECT_TRUE(HeaderHasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HeaderHasToken(" Close ", "close"));
  EXPECT_FALSE(HeaderHasToken("closed", "close"));
  EXPECT_FALSE(HeaderHasToken("", "close"));
}

}  // namespace
}  // namespace velk::http
