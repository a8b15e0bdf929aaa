/*
 * Checks the HTTP file-serving functions by running them on real temporary files and comparing the
 * recorded status, headers and body with fixed expectations. A fixture creates the files and keeps
 * their descriptors open until the test ends, while a helper builds a request from a header list
 * and returns the recorded reply. Two tables drive the conditional headers and the merging of
 * ranges, and a small parser takes multipart replies apart. The last tests serve a file with its
 * version, and use a writer that rewrites that file in mid-reply to see that the reply is cut
 * short.
 */
#include "platform/http/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_date.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::http {
namespace {

using testing::ResponseRecorder;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The literal Last-Modified strings in the tests are this instant written out, so they must change
// together with it.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Its 20 bytes all differ, so a slice shows which offsets were sent: "bytes=2-5" must give "2345"
// and "bytes=-3" must give "hij", offsets 17 to 19.
const std::string kContent = "0123456789abcdefghij";

// A temporary file opened for reading; closed and removed at the end of the test.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-file-server-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the pattern has to be a writable
    // string, and dir_ can take the path only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The fixture owns the descriptors handed out by Open, so a test must not close one itself or
    // it would be closed twice.
    for (int fd : fds_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }

  int Open(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // Lets a name hold a directory, as "v1.0/notes" does in the content type test.
    std::filesystem::create_directories((dir_ / name).parent_path());
    // O_TRUNC allows a test to serve the same name more than once. An earlier descriptor for that
    // name then sees the new bytes, which does no harm once its reply has been recorded.
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    EXPECT_EQ(::write(out, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(out);
    // A second open gives a read-only descriptor at offset 0, independent of the offset the write
    // moved.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

  // Writes the file, builds a request for it and returns what ServeContent recorded. The defaults
  // give a GET for the 20-byte data.html, so a test names only what it varies. The size passed on
  // is that of the content just written.
  ResponseRecorder Serve(const HeaderList& headers, std::string method = "GET", std::int64_t modified = kModified,
                         const std::string& name = "data.html", const std::string& content = kContent) {
    const int fd = Open(name, content);
    Request r;
    r.method = std::move(method);
    r.target = r.path = "/" + name;
    for (const auto& [key, value] : headers) r.headers.insert(key, value);
    ResponseRecorder w;
    ServeContent(w, r, name, fd, content.size(), modified);
    return w;
  }

  std::filesystem::path dir_;
  std::vector<int> fds_;
};

TEST_F(FileServerTest, ServesWholeFile) {
  const ResponseRecorder w = Serve({});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kContent);
  EXPECT_EQ(w.HeaderValue("Content-Length"), "20");
  EXPECT_EQ(w.HeaderValue("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.HeaderValue("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/html; charset=utf-8");
}

// A HEAD reply announces the length a GET would send: 20 for the whole file, and 4 for offsets 2
// to 5, while no body is written.
TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  const ResponseRecorder w = Serve({}, "HEAD");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.body_writes, 0);
  EXPECT_EQ(w.HeaderValue("Content-Length"), "20");
  EXPECT_EQ(w.HeaderValue("Accept-Ranges"), "bytes");

  const ResponseRecorder ranged = Serve({{"Range", "bytes=2-5"}}, "HEAD");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "");
  EXPECT_EQ(ranged.HeaderValue("Content-Length"), "4");
}

// A modification time of 0 counts as unknown. Compared as a real date it would be older than
// If-Modified-Since and give 304, so the 200 shows that the header was ignored.
TEST_F(FileServerTest, EpochModificationTimeHasNoLastModifiedAndNoDateConditionals) {
  const ResponseRecorder w = Serve({{"If-Modified-Since", time::FormatHTTPDate(kModified)}}, "GET", 0);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.HeaderValue("Last-Modified"), "");
  EXPECT_EQ(w.body, kContent);
}

TEST_F(FileServerTest, EmptyFile) {
  const ResponseRecorder w = Serve({}, "GET", kModified, "empty.html", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.HeaderValue("Content-Length"), "0");
  EXPECT_EQ(w.body, "");
}

// One request on the standard 20-byte file. The expected status also selects which body and
// headers the test checks.
struct ConditionalCase {
  std::string name;
  std::string method;
  HeaderList headers;
  int status;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the type it prints.
void PrintTo(const ConditionalCase& c, std::ostream* os) {
  *os << c.method;
  for (const auto& [key, value] : c.headers) *os << " " << key << ": " << value << ";";
}

class ConditionalTest : public FileServerTest, public ::testing::WithParamInterface<ConditionalCase> {};

// The checks by status limit what a table row may hold: a 206 row has to ask for "bytes=2-5", and
// a 200 row cannot use HEAD because the full body is expected. Last-Modified is required in each
// row, including those answered with 304 and 412.
TEST_P(ConditionalTest, AnswersByPreconditions) {
  const ConditionalCase& c = GetParam();
  const ResponseRecorder w = Serve(c.headers, c.method);
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.HeaderValue("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  switch (c.status) {
    case 200:
      EXPECT_EQ(w.body, kContent);
      break;
    case 206:
      EXPECT_EQ(w.body, "2345");
      break;
    // A 304 has no body, and the headers describing one, type and length, must be missing too.
    case 304:
      EXPECT_EQ(w.HeaderValue("Content-Type"), "");
      EXPECT_EQ(w.HeaderValue("Content-Length"), "");
      EXPECT_EQ(w.body, "");
      break;
    default:
      EXPECT_EQ(w.body, "");
  }
}

const std::string kSame = time::FormatHTTPDate(kModified);
// 86400 seconds is one day, so these two dates lie a day on either side of the file's own.
const std::string kEarlier = time::FormatHTTPDate(kModified - 86400);
const std::string kLater = time::FormatHTTPDate(kModified + 86400);

// No ETag is set in these rows, so a quoted tag matches nothing, while "*" matches because the
// file exists. If-Match and If-None-Match take precedence over their date counterparts: with "abc"
// in If-None-Match, the equal If-Modified-Since that alone gives 304 is passed over and the answer
// is 200. If-Range needs the exact date, so even a later one yields the whole file. A matching
// If-None-Match gives 304 for GET but 412 for POST.
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionalTest,
    ::testing::Values(
        ConditionalCase{"ModifiedSinceSame", "GET", {{"If-Modified-Since", kSame}}, 304},
        ConditionalCase{"ModifiedSinceLater", "GET", {{"If-Modified-Since", kLater}}, 304},
        ConditionalCase{"ModifiedSinceEarlier", "GET", {{"If-Modified-Since", kEarlier}}, 200},
        ConditionalCase{"ModifiedSinceHead", "HEAD", {{"If-Modified-Since", kSame}}, 304},
        ConditionalCase{"ModifiedSinceIgnoredForPost", "POST", {{"If-Modified-Since", kSame}}, 200},
        ConditionalCase{"ModifiedSinceUnparsable", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
        ConditionalCase{"UnmodifiedSinceEarlier", "GET", {{"If-Unmodified-Since", kEarlier}}, 412},
        ConditionalCase{"UnmodifiedSinceSame", "GET", {{"If-Unmodified-Since", kSame}}, 200},
        ConditionalCase{"UnmodifiedSinceLater", "GET", {{"If-Unmodified-Since", kLater}}, 200},
        ConditionalCase{"NoneMatchStar", "GET", {{"If-None-Match", "*"}}, 304},
        ConditionalCase{"NoneMatchStarPost", "POST", {{"If-None-Match", "*"}}, 412},
        ConditionalCase{"NoneMatchTag", "GET", {{"If-None-Match", "\"abc\""}}, 200},
        ConditionalCase{"NoneMatchTagOverridesModifiedSince",
                        "GET",
                        {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kSame}},
                        200},
        ConditionalCase{"MatchStar", "GET", {{"If-Match", "*"}}, 200},
        ConditionalCase{"MatchTag", "GET", {{"If-Match", "\"abc\""}}, 412},
        ConditionalCase{"MatchTagListWithStar", "GET", {{"If-Match", "\"abc\", *"}}, 200},
        ConditionalCase{
            "MatchStarOverridesUnmodifiedSince", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, 200},
        ConditionalCase{"MatchBeforeNoneMatch", "GET", {{"If-Match", "\"abc\""}, {"If-None-Match", "*"}}, 412},
        ConditionalCase{"RangeDateSame", "GET", {{"Range", "bytes=2-5"}, {"If-Range", kSame}}, 206},
        ConditionalCase{"RangeDateEarlier", "GET", {{"Range", "bytes=2-5"}, {"If-Range", kEarlier}}, 200},
        ConditionalCase{"RangeDateLater", "GET", {{"Range", "bytes=2-5"}, {"If-Range", kLater}}, 200},
        ConditionalCase{"RangeEntityTag", "GET", {{"Range", "bytes=2-5"}, {"If-Range", "\"abc\""}}, 200},
        ConditionalCase{"RangeUnparsable", "GET", {{"Range", "bytes=2-5"}, {"If-Range", "soon"}}, 200}),
    velk::testing::CaseName());

// The tag is set on the response before the call, and the weak W/"v1" in the request matches the
// strong "v1". With an ETag present the 304 leaves out Last-Modified, unlike the 304 replies in
// the table above.
TEST_F(FileServerTest, CallerETagTakesPartInConditionals) {
  const int fd = Open("tagged.html", kContent);
  Request r;
  r.method = "GET";
  r.headers.insert("If-None-Match", "W/\"v1\"");
  ResponseRecorder w;
  w.headers.set("ETag", "\"v1\"");
  ServeContent(w, r, "tagged.html", fd, kContent.size(), kModified);
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(w.HeaderValue("Last-Modified"), "");
}

TEST_F(FileServerTest, SingleRange) {
  const ResponseRecorder w = Serve({{"Range", "bytes=2-5"}});
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.body, "2345");
  EXPECT_EQ(w.HeaderValue("Content-Range"), "bytes 2-5/20");
  EXPECT_EQ(w.HeaderValue("Content-Length"), "4");
  EXPECT_EQ(w.HeaderValue("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/html; charset=utf-8");

  // A suffix range counts from the end: the last 3 of 20 bytes are offsets 20 - 3 = 17 to 19.
  const ResponseRecorder suffix = Serve({{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "hij");
  EXPECT_EQ(suffix.HeaderValue("Content-Range"), "bytes 17-19/20");
}

// A range that cannot be parsed is reported without a Content-Range, whereas one that parses but
// misses the file also tells the client the size.
TEST_F(FileServerTest, UnparsableRangeIs416) {
  const ResponseRecorder w = Serve({{"Range", "bytes=x-y"}});
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.body, "invalid range\n");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.HeaderValue("Content-Range"), "");
  EXPECT_EQ(w.HeaderValue("Content-Length"), "");
}

TEST_F(FileServerTest, RangePastTheEndIs416WithSize) {
  // Offset 20 is the first one past the end, since the last byte of a 20-byte file is at 19.
  const ResponseRecorder w = Serve({{"Range", "bytes=20-"}});
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(w.HeaderValue("Content-Range"), "bytes */20");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderValue("X-Content-Type-Options"), "nosniff");
}

// The two ranges ask for 20 + 20 = 40 bytes of a 20-byte file. The sum is taken before merging;
// otherwise they would collapse into 0-19 and be answered with 206.
TEST_F(FileServerTest, RangesAddingUpToMoreThanTheFileSendTheWholeFile) {
  const ResponseRecorder w = Serve({{"Range", "bytes=0-,0-"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kContent);
  EXPECT_EQ(w.HeaderValue("Content-Range"), "");
  EXPECT_EQ(w.HeaderValue("Content-Length"), "20");
}

// One section of a multipart reply: its own headers and the bytes between its blank line and the
// next boundary.
struct Part {
  http::Headers headers;
  std::string body;
};

// Splits a multipart body into its parts; fails the test when the framing is wrong.
std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = 0;
  // The first boundary opens the body directly, while later ones follow a line end that belongs to
  // the framing.
  if (body.compare(0, delimiter.size(), delimiter) != 0) {
    ADD_FAILURE() << "body does not begin with the boundary";
    return parts;
  }
  // At the top of each round pos stands on the "--" of a boundary already known to be there,
  // either from the check above or from the search for the end of the previous part.
  while (true) {
    pos += delimiter.size();
    // Two dashes after the boundary mark the closing one, and its line end must also be the end of
    // the body.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing boundary";
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "no line end after a boundary at " << pos;
      return parts;
    }
    pos += 2;
    Part part;
    // Header lines run up to an empty one, which shows as a line end right at pos.
    while (body.compare(pos, 2, "\r\n") != 0) {
      const std::size_t end = body.find("\r\n", pos);
      const std::size_t colon = body.find(':', pos);
      // The search for a colon is not confined to the line, so a colon beyond the line end belongs
      // to later text and means that this line has none.
      if (end == std::string::npos || colon == std::string::npos || colon > end) {
        ADD_FAILURE() << "bad part header at " << pos;
        return parts;
      }
      // The offset of 2 skips the colon and the one space expected after it.
      part.headers.insert(body.substr(pos, colon - pos), body.substr(colon + 2, end - colon - 2));
      pos = end + 2;
    }
    pos += 2;
    // The search includes the line end before the boundary, so those two bytes do not count as
    // part of the body. A part with no bytes is found at pos itself and gives an empty string.
    const std::size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part without a following boundary";
      return parts;
    }
    part.body = body.substr(pos, next - pos);
    parts.push_back(std::move(part));
    // Steps over that line end only, leaving pos on the boundary for the next round.
    pos = next + 2;
  }
}

TEST_F(FileServerTest, SeveralRangesAsMultipart) {
  // The ranges hold a space after one comma and a suffix; -2 of 20 bytes is 18-19. None touch each
  // other, so three parts remain.
  const ResponseRecorder w = Serve({{"Range", "bytes=0-1, 5-7,-2"}});
  ASSERT_EQ(w.status, 206);
  const std::string type = w.HeaderValue("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  EXPECT_EQ(w.HeaderValue("Content-Length"), std::to_string(w.body.size()));
  // In a multipart reply the ranges are given inside the parts, not in the headers of the reply.
  EXPECT_EQ(w.HeaderValue("Content-Range"), "");

  const std::vector<Part> parts = ParseMultipart(w.body, boundary);
  // Has to stop the test on a mismatch, because the loop uses the same index for the expected
  // list.
  ASSERT_EQ(parts.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bytes 0-1/20", "01"}, {"bytes 5-7/20", "567"}, {"bytes 18-19/20", "ij"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto range = parts[i].headers.find("Content-Range");
    auto part_type = parts[i].headers.find("Content-Type");
    ASSERT_NE(range, parts[i].headers.end());
    ASSERT_NE(part_type, parts[i].headers.end());
    EXPECT_EQ(range->value(), expected[i].first);
    EXPECT_EQ(part_type->value(), "text/html; charset=utf-8");
    EXPECT_EQ(parts[i].body, expected[i].second);
  }

  const ResponseRecorder head = Serve({{"Range", "bytes=0-1, 5-7,-2"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  // Both replies have the same length although their boundaries differ, which works because a
  // boundary has a fixed size of 60 characters.
  EXPECT_EQ(head.HeaderValue("Content-Length"), w.HeaderValue("Content-Length"));
  EXPECT_NE(head.HeaderValue("Content-Type"), type) << "boundary reused";
}

// "a-b,c-d,…" for `count` one-byte ranges `step` bytes apart from 0.
std::string OneByteRanges(int count, int step) {
  // With count 3 and step 2 this gives "bytes=0-0,2-2,4-4". Step 2 leaves a gap between the ranges
  // so that they stay apart, while step 1 makes them adjacent and they merge.
  std::string header = "bytes=";
  for (int i = 0; i < count; ++i) {
    if (i > 0) header += ',';
    header += std::to_string(i * step) + "-" + std::to_string(i * step);
  }
  return header;
}

// With "0-0" and count 3 this gives "bytes=0-0,0-0,0-0".
std::string Repeated(std::string_view range, int count) {
  std::string header = "bytes=";
  for (int i = 0; i < count; ++i) {
    if (i > 0) header += ',';
    header += range;
  }
  return header;
}

// 300 bytes, each offset's byte differing from its neighbours'.
std::string LongContent() {
  std::string content;
  // The letters repeat after 26 bytes, so a slice shifted by 26 would look the same. The merge
  // test therefore compares Content-Range as well as the bytes.
  for (int i = 0; i < 300; ++i) content.push_back(static_cast<char>('a' + i % 26));
  return content;
}

// One Range header on the 300-byte content. The number of content_ranges decides the form of reply
// expected, and the list stays empty for a 200, which sends the whole file.
struct MergeCase {
  std::string name;
  std::string range;
  int status;
  std::vector<std::string> content_ranges;  // one: a single part; several: the parts of a multipart reply
};

// Prints the name alone, because a range header here can run to some 64,000 characters.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class RangeMergeTest : public FileServerTest, public ::testing::WithParamInterface<MergeCase> {};

// Overlapping and adjacent ranges are sent once, in ascending order; too many parts give the whole file.
TEST_P(RangeMergeTest, SendsEachByteOnce) {
  const MergeCase& c = GetParam();
  const std::string content = LongContent();
  const ResponseRecorder w = Serve({{"Range", c.range}}, "GET", kModified, "data.html", content);
  ASSERT_EQ(w.status, c.status);
  EXPECT_EQ(w.HeaderValue("Content-Length"), std::to_string(w.body.size()));
  // "bytes a-b/300" gives its slice of the content.
  auto slice = [&](const std::string& content_range) {
    // For "bytes 5-7/300" the first number starts after the 6 characters of "bytes ", and stoul
    // stops reading the second one at the slash. That gives 5 and 7, hence 7 - 5 + 1 = 3 bytes.
    const std::size_t dash = content_range.find('-');
    const std::size_t first = std::stoul(content_range.substr(6, dash - 6));
    const std::size_t last = std::stoul(content_range.substr(dash + 1));
    return content.substr(first, last - first + 1);
  };
  if (c.status == 200) {
    EXPECT_EQ(w.body, content);
    EXPECT_EQ(w.HeaderValue("Content-Range"), "");
    return;
  }
  // Ranges that merge into one are answered like a single range, with the file's own type and no
  // multipart framing.
  if (c.content_ranges.size() == 1) {
    EXPECT_EQ(w.HeaderValue("Content-Range"), c.content_ranges.front());
    EXPECT_EQ(w.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, slice(c.content_ranges.front()));
    return;
  }
  const std::string type = w.HeaderValue("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
  const std::vector<Part> parts = ParseMultipart(w.body, type.substr(prefix.size()));
  // Guards the indexing of content_ranges in the loop below.
  ASSERT_EQ(parts.size(), c.content_ranges.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto range = parts[i].headers.find("Content-Range");
    ASSERT_NE(range, parts[i].headers.end());
    EXPECT_EQ(range->value(), c.content_ranges[i]) << "part " << i;
    EXPECT_EQ(parts[i].body, slice(c.content_ranges[i])) << "part " << i;
  }
}

// Builds the Content-Range values matching OneByteRanges with the same arguments. The total is
// fixed at 300, the length of LongContent.
std::vector<std::string> OneByteContentRanges(int count, int step) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("bytes " + std::to_string(i * step) + "-" + std::to_string(i * step) + "/300");
  return out;
}

// Two limits lead to the whole file. The requested bytes, counted before merging, may not exceed
// the file: 300 times "0-0" adds up to exactly 300 and passes, while 0-199 with 100- adds up to
// 400 and does not. The parts left after merging may not exceed 100, so 101 separate bytes give a
// 200, yet 150 adjacent ones become the single part 0-149. In SomeMerged, 100-109 and 105-120
// overlap and join into 100-120.
INSTANTIATE_TEST_SUITE_P(
    Table, RangeMergeTest,
    ::testing::Values(
        MergeCase{"SingleUnchanged", "bytes=10-19", 206, {"bytes 10-19/300"}},
        MergeCase{"DisjointInOrder", "bytes=0-1,5-7,-2", 206, {"bytes 0-1/300", "bytes 5-7/300", "bytes 298-299/300"}},
        MergeCase{"DisjointOutOfOrderAscending",
                  "bytes=-2,5-7,0-1",
                  206,
                  {"bytes 0-1/300", "bytes 5-7/300", "bytes 298-299/300"}},
        MergeCase{"OverlappingOne", "bytes=0-50,20-80", 206, {"bytes 0-80/300"}},
        MergeCase{"AdjacentOne", "bytes=0-9,10-19", 206, {"bytes 0-19/300"}},
        MergeCase{"SomeMerged",
                  "bytes=100-109,0-9,105-120,200-",
                  206,
                  {"bytes 0-9/300", "bytes 100-120/300", "bytes 200-299/300"}},
        MergeCase{"SameByteManyTimes", Repeated("0-0", 300), 206, {"bytes 0-0/300"}},
        MergeCase{"SameByteMoreTimesThanTheFileHasBytes", Repeated("0-0", 16000), 200, {}},
        MergeCase{"HundredParts", OneByteRanges(100, 2), 206, OneByteContentRanges(100, 2)},
        MergeCase{"HundredAndOnePartsWholeFile", OneByteRanges(101, 2), 200, {}},
        MergeCase{"ManyAdjacentOnePart", OneByteRanges(150, 1), 206, {"bytes 0-149/300"}},
        MergeCase{"AddingUpToMoreThanTheFileWholeFile", "bytes=0-199,100-", 200, {}}),
    velk::testing::CaseName());

TEST_F(FileServerTest, ContentTypeByExtensionBeforeSniffing) {
  // The length of 16 is given because the data holds zero bytes, at which a plain C string would
  // end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  EXPECT_EQ(Serve({}, "GET", kModified, "image", png).HeaderValue("Content-Type"), "image/png");
  // The same PNG bytes are reported as CSS here: a known extension wins over the content.
  EXPECT_EQ(Serve({}, "GET", kModified, "style.css", png).HeaderValue("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Serve({}, "GET", kModified, "UPPER.HTML", "x").HeaderValue("Content-Type"), "text/html; charset=utf-8");
  // The dot belongs to the directory, not to the file name, so there is no extension and the type
  // comes from the content.
  EXPECT_EQ(Serve({}, "GET", kModified, "v1.0/notes", "plain words").HeaderValue("Content-Type"),
            "text/plain; charset=utf-8");
}

TEST_F(FileServerTest, SniffingReadsFromTheStartAndLeavesTheOffset) {
  const std::string html = "<!DOCTYPE html><p>hi</p>";
  const int fd = Open("page", html);
  // Moves the offset away from the start, so that a read depending on the current position would
  // miss the doctype and the first 10 bytes of the body.
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  Request r;
  r.method = "GET";
  ResponseRecorder w;
  ServeContent(w, r, "page", fd, html.size(), kModified);
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, html);
  // Seeking by 0 from the current position only reports it. It must still be 10 after both the
  // sniffing and the sending.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
}

TEST_F(FileServerTest, KeepsContentTypeSetByCaller) {
  const int fd = Open("data.html", kContent);
  Request r;
  r.method = "GET";
  // Offset 1 is left out so that the two ranges are not adjacent; merged into one they would give
  // no parts to look into.
  r.headers.insert("Range", "bytes=0-0,2-2");
  ResponseRecorder w;
  // Set before the call, this type must replace the text/html that the extension would give, and
  // appear in the headers of the parts.
  w.headers.set("Content-Type", "application/x-custom");
  ServeContent(w, r, "data.html", fd, kContent.size(), kModified);
  ASSERT_EQ(w.status, 206);
  EXPECT_NE(w.body.find("Content-Type: application/x-custom\r\n"), std::string::npos) << w.body;
}

// A recorder that changes the file under the reply once: as the status goes out, or at its first file bytes.
class ChangingWriter final : public ResponseWriter {
 public:
  ChangingWriter(std::string path, bool on_status) : path_(std::move(path)), on_status_(on_status) {}
  Headers& Header() override { return headers; }
  // The first status is kept. With on_status_ the file is rewritten before this returns, so before
  // any of the body that follows the status is sent.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
    if (on_status_) Change();
  }
  bool Write(std::string_view bytes) override {
    // A body written without a status counts as a 200.
    if (status == 0) status = 200;
    body.append(bytes);
    return true;
  }
  bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    // The rewrite happens before the base class starts sending, so the file no longer has the
    // version the reply was begun with.
    if (!on_status_) Change();
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  int SentStatus() const override { return status; }

  int status = 0;
  Headers headers;
  std::string body;

 private:
  // Same size, other bytes, a later modification time: what an in-place rewrite leaves.
  void Change() {
    // Only the first call acts, so a reply sent in several pieces meets a single change.
    if (changed_) return;
    changed_ = true;
    struct stat st {};
    ::stat(path_.c_str(), &st);
    // Opened without O_TRUNC, so the same file is overwritten in place and the descriptor being
    // served sees the new bytes.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string other(static_cast<std::size_t>(st.st_size), 'B');
    EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    // Set after the write, which would itself update the time. Moving it a full second ahead makes
    // the change visible even where the clock of the file system is coarse; the access time is
    // left as it was.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 1, 0}};
    ::futimens(fd, later);
    ::close(fd);
  }

  std::string path_;
  bool on_status_;
  bool changed_ = false;
};

TEST_F(FileServerTest, FileContentCarriesItsVersionAsValidators) {
  const int fd = Open("data.bin", kContent);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const FileVersion version = FileVersion::Of(st);
  Request r;
  r.method = "GET";
  ResponseRecorder w;
  // The empty type produces no Content-Type header: it is neither guessed from the name nor
  // sniffed.
  ServeFileContent(w, r, FileContent{fd, version, "", {}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kContent);
  EXPECT_EQ(w.HeaderValue("ETag"), version.StrongETag());
  EXPECT_EQ(w.HeaderValue("Last-Modified"), time::FormatHTTPDate(st.st_mtim.tv_sec));
  EXPECT_EQ(w.HeaderValue("Content-Type"), "");

  Request conditional = r;
  // Sending back the file's own tag must give a 304, which drops the text/plain supplied with the
  // content.
  conditional.headers.insert("If-None-Match", version.StrongETag());
  ResponseRecorder not_modified;
  ServeFileContent(not_modified, conditional, FileContent{fd, version, "text/plain", {}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.HeaderValue("Content-Type"), "");
}

TEST_F(FileServerTest, FileContentChangedWhileServedIsCutShort) {
  struct Case {
    std::string name;
    std::string range;
    bool on_status;
    // The Content-Length expected, or 0 where it is not compared: a multipart length also counts
    // boundaries and part headers.
    std::size_t declared;
  };
  // Large enough that the bytes held back for the last check are only part of the reply.
  constexpr std::size_t kSize = 200 * 1024;
  const std::vector<Case> cases = {
      {"whole", "", false, kSize},
      {"whole, changed before the first byte", "", true, kSize},
      {"one range", "bytes=1000-", false, kSize - 1000},
      {"several ranges", "bytes=0-9,100000-", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position of the case in the vector gives each one its own file, since the writer spoils
    // the file it serves. This needs c to be a reference into cases, not a copy.
    const std::string name = "big-" + std::to_string(&c - cases.data());
    const int fd = Open(name, std::string(kSize, 'A'));
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    Request r;
    r.method = "GET";
    if (!c.range.empty()) r.headers.insert("Range", c.range);
    ChangingWriter w((dir_ / name).string(), c.on_status);
    ServeFileContent(w, r, FileContent{fd, FileVersion::Of(st), "application/octet-stream", {}});
    const auto length = w.headers.find("Content-Length");
    ASSERT_NE(length, w.headers.end());
    const std::size_t declared = std::stoul(std::string(length->value()));
    if (c.declared != 0) {
      EXPECT_EQ(declared, c.declared);
    }
    // The headers have already promised a length when the change is noticed, so the reply ends
    // early. A body shorter than its Content-Length tells the client that it is incomplete.
    EXPECT_LT(w.body.size(), declared);
  }
}

// The first bytes handed over as already read give the reply that reading the file gives, whatever part of them a
// request asks for; a change seen by the last check still cuts the reply short.
TEST_F(FileServerTest, FileContentWithItsFirstBytesAnswersAsTheFileDoes) {
  const std::string content = "0123456789abcdefghij";
  const int fd = Open("prefixed.txt", content);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const FileVersion version = FileVersion::Of(st);
  // Against a prefix of 10 bytes these lie inside it (2-5), across its end (8-), beyond it (-3,
  // which is 17 to 19), and on both sides in separate parts. The last one, 30-, starts past the
  // end of the file. Prefixes of 0 and 20 bytes cover nothing and everything.
  for (const std::string range : {"", "bytes=2-5", "bytes=8-", "bytes=-3", "bytes=0-1,15-", "bytes=30-"}) {
    for (const std::size_t prefix : {std::size_t{0}, std::size_t{10}, content.size()}) {
      SCOPED_TRACE(range + ", prefix " + std::to_string(prefix));
      Request r;
      r.method = "GET";
      if (!range.empty()) r.headers.insert("Range", range);
      ResponseRecorder read;
      ServeFileContent(read, r, FileContent{fd, version, "text/plain", {}});
      ResponseRecorder given;
      ServeFileContent(given, r, FileContent{fd, version, "text/plain", std::string_view(content).substr(0, prefix)});
      EXPECT_EQ(given.status, read.status);
      EXPECT_EQ(given.HeaderValue("Content-Length"), read.HeaderValue("Content-Length"));
      EXPECT_EQ(given.HeaderValue("Content-Range"), read.HeaderValue("Content-Range"));
      // A multipart reply's boundary is random: its parts are compared without it.
      const auto without_boundary = [](std::string body, const std::string& type) {
        const auto at = type.find("boundary=");
        if (at == std::string::npos) return body;
        // Skips the 9 characters of "boundary=" to reach the value.
        const std::string boundary = type.substr(at + 9);
        for (auto i = body.find(boundary); i != std::string::npos; i = body.find(boundary))
          body.erase(i, boundary.size());
        return body;
      };
      EXPECT_EQ(without_boundary(given.body, given.HeaderValue("Content-Type")),
                without_boundary(read.body, read.HeaderValue("Content-Type")));
    }
  }

  Request r;
  r.method = "GET";
  // Comes after the loop because it rewrites the file, after which version no longer describes it.
  ChangingWriter w((dir_ / "prefixed.txt").string(), true);
  ServeFileContent(w, r, FileContent{fd, version, "text/plain", content});
  EXPECT_EQ(w.status, 200);
  // The 20 bytes were supplied in full, yet none go out: a reply this short is held back entirely
  // until the last check, which sees the change. The 200 had already been sent by then.
  EXPECT_TRUE(w.body.empty());
}

}  // namespace
}  // namespace velk::http
