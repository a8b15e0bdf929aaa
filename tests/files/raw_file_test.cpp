/*
 * Tests how a stored file's raw bytes are served over HTTP. The fixture builds a temporary storage
 * root, and Serve sends a GET for one of its files through ServeRawFile into a recorder, whose
 * status, headers and body are then checked. One table covers files that are served, another those
 * that raise instead. The tests after them cover a refused root, a procfs file and the headers set
 * by MarkAsStoredContent.
 */
#include "files/raw_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "module/errors/errors.hpp"
#include "platform/http/content_disposition.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::files {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;

const std::string kHtml = "<!DOCTYPE html><p>hello</p>";
const std::string kPng = "\x89PNG\r\n\x1a\n"s + std::string(24, '\0');
// The s suffix matters: as a plain literal the tail would end at its first NUL and add nothing.
// The binary bytes start at offset 512, just past the part that is sniffed.
const std::string kLateBinary = std::string(512, 'a') + "\x00\x01\x02"s;
const std::string kPdf = "%PDF-1.4\n%...\n";

// A storage root holding one file of each kind the raw route must tell apart.
class RawFileTest : public ::testing::Test {
 protected:
  RawFileTest() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer.
    std::string pattern = (stdfs::temp_directory_path() / "velk-rawfile-XXXXXX").string();
    // Links in the temporary path are resolved, and the trailing slash lets relative names be
    // appended directly.
    root_ = stdfs::canonical(::mkdtemp(pattern.data())).string() + "/";
    Write("page.txt", kHtml);
    Write("photo.txt", kPng);
    Write("late-binary", kLateBinary);
    Write("empty.html", "");
    Write("docs/report.pdf", kPdf);
    stdfs::create_directory(root_ + "sub");
    // gtest's ASSERT macros cannot be used in a constructor, so a failure here is recorded and the
    // test goes on.
    EXPECT_EQ(::mkfifo((root_ + "pipe").c_str(), 0600), 0);
  }
  ~RawFileTest() override {
    // With an error_code, remove_all reports a filesystem error instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  void Write(const std::string& relative, const std::string& bytes) const {
    stdfs::create_directories(stdfs::path(root_ + relative).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // anything reads the file.
    std::ofstream(root_ + relative, std::ios::binary) << bytes;
  }

  // Serves `relative` for a GET with `query` into `w`.
  void Serve(testing::ResponseRecorder& w, const std::string& relative, const std::string& query = "") const {
    http::Request r;
    r.method = "GET";
    r.raw_query = query;
    r.target = "/api/v1/files/1/file" + (query.empty() ? "" : "?" + query);
    ServeRawFile(w, r, fs::Confinement{root_, {}}, root_, relative);
  }

  std::string root_;
};

struct ServedCase {
  std::string name;
  std::string relative;
  std::string query;
  std::optional<std::string> content_type;  // nullopt: no Content-Type
  std::string disposition;                  // empty: none
  std::string body;

  friend std::ostream& operator<<(std::ostream& os, const ServedCase& c) { return os << c.name; }
};

// Adds the parameter to the fixture, so each row runs against its own newly built root.
class RawFileServes : public RawFileTest, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(RawFileServes, SniffsAndNames) {
  const ServedCase& c = GetParam();
  testing::ResponseRecorder w;
  Serve(w, c.relative, c.query);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, c.body);
  // The count tells an absent header from an empty one: the empty file must have no Content-Type
  // at all.
  EXPECT_EQ(w.headers.count("Content-Type") == 0 ? std::nullopt : std::optional(w.HeaderValue("Content-Type")),
            c.content_type);
  EXPECT_EQ(w.HeaderValue("Content-Disposition"), c.disposition);
  EXPECT_EQ(w.HeaderValue("Content-Length"), std::to_string(c.body.size()));
}

const std::string kText = "text/plain; charset=utf-8";

// Only a parameter that is exactly "download=1" asks for saving: a value of 10, a longer name or a
// missing value does not. It adds Content-Disposition and leaves the sniffed type as it was.
INSTANTIATE_TEST_SUITE_P(
    RawFile, RawFileServes,
    ::testing::Values(
        // The bytes decide, never the name: a stored ".txt" that holds HTML is HTML (and sandboxed as such).
        ServedCase{"HTML whatever its extension", "page.txt", "", "text/html; charset=utf-8", "", kHtml},
        ServedCase{"PNG whatever its extension", "photo.txt", "", "image/png", "", kPng},
        ServedCase{"only the first 512 bytes are sniffed", "late-binary", "", kText, "", kLateBinary},
        ServedCase{"an empty file has no type, not even by its extension", "empty.html", "", std::nullopt, "", ""},
        ServedCase{"download named by the last segment", "docs/report.pdf", "download=1", "application/pdf",
                   http::AttachmentDisposition("report.pdf"), kPdf},
        ServedCase{"download among other parameters", "docs/report.pdf", "a=1&download=1&b", "application/pdf",
                   http::AttachmentDisposition("report.pdf"), kPdf},
        ServedCase{"download of an empty file", "empty.html", "download=1", std::nullopt,
                   http::AttachmentDisposition("empty.html"), ""},
        ServedCase{"download=10 is no download", "docs/report.pdf", "download=10", "application/pdf", "", kPdf},
        ServedCase{"a longer name is no download", "docs/report.pdf", "xdownload=1", "application/pdf", "", kPdf},
        ServedCase{"download without a value is no download", "docs/report.pdf", "download", "application/pdf", "",
                   kPdf}),
    testing::CaseName{});

struct RefusedCase {
  std::string name;
  std::string relative;
  int status;
  std::string message;  // "{root}" stands for the storage root

  friend std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }
};

class RawFileRefuses : public RawFileTest, public ::testing::WithParamInterface<RefusedCase> {};

// Asked as a download each time: a refusal must not be offered for saving under the file's name.
TEST_P(RawFileRefuses, RaisesWithoutAnsweringOrNaming) {
  const RefusedCase& c = GetParam();
  std::string message = c.message;
  // The root's name is known only at run time, so the table carries a marker; 6 is the length of
  // "{root}". root_ ends in "/", so "{root}sub" becomes a full path. A message without the marker,
  // as for the FIFO, stays as it is.
  if (const auto at = message.find("{root}"); at != std::string::npos) message.replace(at, 6, root_);
  testing::ResponseRecorder w;
  try {
    Serve(w, c.relative, "download=1");
    ADD_FAILURE() << "served";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), c.status);
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const errors::MetaError& e) {
    // The table does not say which of the two error types a row raises; only status and text
    // count.
    EXPECT_EQ(e.httpStatus(), c.status);
    EXPECT_EQ(std::string(e.what()), message);
  }
  // Still 0 when nothing was answered, which leaves the caller free to send the error reply.
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.HeaderValue("Content-Disposition"), "");
}

// A FIFO is refused before it is opened: opening it for reading would wait for a writer that never comes.
INSTANTIATE_TEST_SUITE_P(
    RawFile, RawFileRefuses,
    ::testing::Values(RefusedCase{"a FIFO", "pipe", 403, "not a regular file: pipe: it is a FIFO"},
                      RefusedCase{"a directory", "sub", 500, "Error reading file: read {root}sub: is a directory"},
                      RefusedCase{"a missing file", "docs/none.pdf", 500,
                                  "Error reading file: open {root}docs/none.pdf: no such file or directory"},
                      RefusedCase{"a file below a file", "page.txt/x", 500,
                                  "Error reading file: open {root}page.txt/x: not a directory"}),
    testing::CaseName{});

TEST_F(RawFileTest, ARootOutsideTheStorageRootsIsRefusedBeforeAnyPathIsTried) {
  http::Request r;
  r.method = "GET";
  testing::ResponseRecorder w;
  // Stands for a root that was already refused. page.txt does exist under root_, so the error can
  // only come from the refusal.
  const fs::Confined<fs::Confinement> outside(fs::Refusal{fs::RefusalKind::kOutside, 0, ""});
  try {
    ServeRawFile(w, r, outside, root_, "page.txt");
    ADD_FAILURE() << "served";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 403);
    EXPECT_EQ(std::string(e.what()), "storage root is outside the storage roots: " + root_);
  }
  EXPECT_EQ(w.status, 0);
}

// procfs files report size 0 yet have content: streamed whole, without a length or validators that would be wrong.
TEST_F(RawFileTest, AFileWhoseSizeSaysNothingIsStreamedWhole) {
  // /proc/self is a link to the directory named by the process id; canonical gives that directory
  // itself.
  const std::string proc = stdfs::canonical("/proc/self").string() + "/";
  http::Request r;
  r.method = "GET";
  testing::ResponseRecorder w;
  ServeRawFile(w, r, fs::Confinement{proc, {}}, proc, "status");
  EXPECT_EQ(w.status, 200);
  // The leading newline ties the match to a line start, which keeps "PPid:" and "TracerPid:" out,
  // and the closing one stops 12 from matching 123.
  EXPECT_NE(w.body.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << w.body;
  EXPECT_EQ(w.HeaderValue("Content-Length"), "");
  EXPECT_EQ(w.HeaderValue("ETag"), "");
  EXPECT_EQ(w.HeaderValue("Accept-Ranges"), "");
}

TEST(MarkAsStoredContent, ReplacesWhatWasSetBefore) {
  testing::ResponseRecorder w;
  w.Header().insert("Content-Security-Policy", "default-src *");
  w.Header().insert("X-Content-Type-Options", "sniff");
  w.Header().insert("Cache-Control", "max-age=3600");
  MarkAsStoredContent(w);
  // The second call must change nothing: values are replaced, not added, so one of each header is
  // left.
  MarkAsStoredContent(w);
  EXPECT_EQ(w.headers.count("Content-Security-Policy"), 1u);
  EXPECT_EQ(w.headers.count("X-Content-Type-Options"), 1u);
  EXPECT_EQ(w.HeaderValue("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(w.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.count("Cache-Control"), 1u);
  EXPECT_EQ(w.HeaderValue("Cache-Control"), "no-cache");
}

}  // namespace
}  // namespace velk::files
