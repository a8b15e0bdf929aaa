/*
 * Exercises the middleware from MakeStaticFiles against a real directory tree: which requests it
 * answers with a file, which it redirects, and which it leaves to the next handler. Run builds a
 * new step for one request, so nothing carries over; CachedStep and RunOn keep one step across
 * requests, with a clock that moves only through Advance, to show what is remembered and for how
 * long. Both return an Outcome holding the recorded response and whether the next handler was
 * called. Other tests count the open descriptors of the process, and the last one checks
 * CleanPath, which resolves request paths, by itself.
 */
#include "app/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http_date.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using testing::ResponseRecorder;

const std::string kIndex = "<!DOCTYPE html><title>home</title>";
const std::string kSecret = "top secret";

// A temporary tree: <root>/public holds the served files, <root>/secret.txt and <root>/x lie beside it.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the string must be writable, and
    // afterwards it holds the name of the directory that was created.
    std::string pattern = (fs::temp_directory_path() / "velk-static-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    public_ = root_ / "public";
    Write(public_ / "index.html", kIndex);
    Write(public_ / "docs" / "index.html", "docs home");
    Write(public_ / "docs" / "guide.txt", "guide");
    Write(public_ / "back\\slash.txt", "backslash file");
    // Write creates the parents of a file, which makes index.html itself a directory here. A
    // request for /index-dir/ thus finds the index name but no file to serve.
    Write(public_ / "index-dir" / "index.html" / "inner.txt", "inner");
    fs::create_directories(public_ / "empty");
    fs::create_directories(public_ / "a&b<\"'>");
    fs::create_directories(public_ / "\xC3\xBC ber");
    // These files lie outside public_ and share one content, so a single search for kSecret in a
    // body reveals an escape to whichever of them was reached.
    Write(root_ / "secret.txt", kSecret);
    Write(root_ / "x", kSecret);
    Write(root_ / "etc" / "passwd", kSecret);
  }
  void TearDown() override { fs::remove_all(root_); }

  // An existing file is truncated and keeps its identity on disk. The temporary stream is closed
  // at the end of the statement, so the content is written out before the next request runs.
  static void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  struct Outcome {
    ResponseRecorder w;
    bool next_called = false;
  };

  // An empty directory argument stands for public_. The target carries a query that the path
  // lacks, so the redirect tests, which expect a bare path as Location, also show that the query
  // is not copied there.
  Outcome Run(std::string method, std::string path, std::string directory = {}) {
    Outcome out;
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path + "?q=1";
    r.raw_query = "q=1";
    // The next handler only leaves a mark and writes nothing, so a passed-on request keeps the
    // recorder's status of 0.
    auto next = [&out](http::ResponseWriter&, http::Request&) { out.next_called = true; };
    MakeStaticFiles(directory.empty() ? public_.string() : directory)(out.w, r, next);
    return out;
  }

  // One step kept across requests, its cache on a clock the test moves.
  static constexpr std::chrono::seconds kValidity{1};
  // The options hold a lambda that reads now_ through this, so the step must not be used after the
  // fixture is gone. The time is read without a lock, so Advance must not run while other threads
  // send requests.
  http::Middleware CachedStep(std::size_t max_open_files = 16) {
    StaticFilesOptions options;
    options.cache.validity = kValidity;
    options.cache.max_open_files = max_open_files;
    options.now = [this] { return now_; };
    return MakeStaticFiles(public_.string(), std::move(options));
  }

  // The step is taken by reference and called as it is, so what it remembered from earlier calls
  // applies to this one.
  static Outcome RunOn(const http::Middleware& step, std::string method, std::string path) {
    Outcome out;
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    auto next = [&out](http::ResponseWriter&, http::Request&) { out.next_called = true; };
    step(out.w, r, next);
    return out;
  }

  void Advance(std::chrono::steady_clock::duration by) { now_ += by; }

  fs::path root_;
  fs::path public_;
  // Starts at the real time but then stands still until Advance is called, so expiry does not
  // depend on how fast a test runs.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(StaticFilesTest, ServesIndexForRoot) {
  const Outcome out = Run("GET", "/");
  EXPECT_FALSE(out.next_called);
  EXPECT_EQ(out.w.status, 200);
  EXPECT_EQ(out.w.body, kIndex);
  EXPECT_EQ(out.w.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(out.w.HeaderValue("Accept-Ranges"), "bytes");
  EXPECT_EQ(out.w.HeaderValue("Content-Length"), std::to_string(kIndex.size()));
  EXPECT_FALSE(out.w.HeaderValue("Last-Modified").empty());
}

TEST_F(StaticFilesTest, UsesTheFilesModificationTime) {
  const std::int64_t when = 1700000000;
  const fs::path file = public_ / "docs" / "guide.txt";
  // Sets access and modification time to a whole second, since an HTTP date has no smaller unit.
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(Run("GET", "/docs/guide.txt").w.HeaderValue("Last-Modified"), http::FormatHTTPDate(when));

  // The request is put together by hand because Run has no way to add a header. A date equal to
  // the modification time counts as unmodified, hence 304.
  Outcome out;
  http::Request r;
  r.method = "GET";
  r.path = "/docs/guide.txt";
  r.headers.insert("If-Modified-Since", http::FormatHTTPDate(when));
  auto next = [&out](http::ResponseWriter&, http::Request&) { out.next_called = true; };
  MakeStaticFiles(public_.string())(out.w, r, next);
  EXPECT_EQ(out.w.status, 304);
}

TEST_F(StaticFilesTest, HeadGetsHeadersOnly) {
  const Outcome out = Run("HEAD", "/docs/guide.txt");
  EXPECT_FALSE(out.next_called);
  EXPECT_EQ(out.w.status, 200);
  EXPECT_EQ(out.w.body, "");
  // The length is that of the body a GET would carry, the five bytes of "guide", although none is
  // sent.
  EXPECT_EQ(out.w.HeaderValue("Content-Length"), "5");
}

struct ServedCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;  // empty: the request is passed on
};

void PrintTo(const ServedCase& c, std::ostream* os) { *os << c.method << " " << c.path; }

class ServedTest : public StaticFilesTest, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(ServedTest, ServesOrPassesOn) {
  const ServedCase& c = GetParam();
  const Outcome out = Run(c.method, c.path);
  if (c.body.empty()) {
    EXPECT_TRUE(out.next_called);
    EXPECT_EQ(out.w.status, 0);
    EXPECT_EQ(out.w.body, "");
    // A header left behind here would leak into the response that the next handler writes, so the
    // collection must be empty, not merely lack certain names.
    EXPECT_TRUE(out.w.headers.begin() == out.w.headers.end()) << "headers set on a passed-on request";
  } else {
    EXPECT_FALSE(out.next_called);
    EXPECT_EQ(out.w.status, 200);
    EXPECT_EQ(out.w.body, c.body);
  }
}

// Runs the same table twice on one step. The clock does not move between the rounds, so the second
// falls within the validity, and its answer must match the first for files and for passed-on
// requests alike.
TEST_P(ServedTest, AnswersAlikeFromWhatItRemembers) {
  const ServedCase& c = GetParam();
  const http::Middleware step = CachedStep();
  for (const char* round : {"first", "remembered"}) {
    const Outcome out = RunOn(step, c.method, c.path);
    EXPECT_EQ(out.next_called, c.body.empty()) << round;
    EXPECT_EQ(out.w.status, c.body.empty() ? 0 : 200) << round;
    EXPECT_EQ(out.w.body, c.body) << round;
    if (!c.body.empty()) {
      EXPECT_EQ(out.w.HeaderValue("Content-Length"), std::to_string(c.body.size())) << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServedTest,
    ::testing::Values(ServedCase{"IndexByName", "GET", "/index.html", kIndex},
                      ServedCase{"FileInDirectory", "GET", "/docs/guide.txt", "guide"},
                      ServedCase{"DotSegmentsInside", "GET", "/docs/./../docs//guide.txt", "guide"},
                      ServedCase{"IndexOfSubdirectory", "GET", "/docs/", "docs home"},
                      ServedCase{"FileWithTrailingSlash", "GET", "/docs/guide.txt/", "guide"},
                      ServedCase{"BackslashIsAFileNameByte", "GET", "/back\\slash.txt", "backslash file"},
                      ServedCase{"Missing", "GET", "/nope.html", ""},
                      ServedCase{"DirectoryWithoutIndex", "GET", "/empty/", ""},
                      ServedCase{"IndexThatIsADirectory", "GET", "/index-dir/", ""},
                      ServedCase{"Post", "POST", "/index.html", ""}, ServedCase{"Put", "PUT", "/", ""},
                      ServedCase{"LowerCaseMethod", "get", "/index.html", ""},
                      ServedCase{"Options", "OPTIONS", "/index.html", ""}),
    velk::testing::CaseName());

struct TraversalCase {
  std::string name;
  std::string path;
};

// Cuts the path to 60 bytes because some cases run to about 5000.
void PrintTo(const TraversalCase& c, std::ostream* os) { *os << c.path.substr(0, 60); }

class TraversalTest : public StaticFilesTest, public ::testing::WithParamInterface<TraversalCase> {};

// A path that tries to climb out is neither answered nor refused here: it goes to the next handler
// like any other miss. HEAD is tried as well because it takes the same lookup without showing a
// body.
TEST_P(TraversalTest, NeverLeavesTheDirectory) {
  for (const char* method : {"GET", "HEAD"}) {
    const Outcome out = Run(method, GetParam().path);
    EXPECT_TRUE(out.next_called) << method;
    EXPECT_EQ(out.w.status, 0) << method;
    EXPECT_EQ(out.w.body.find(kSecret), std::string::npos) << method;
  }
}

// Climbing above the root stays at the root, so /../x is looked up as /x inside public_, where no
// such file exists, although root_ holds one. The strings with a NUL byte need an explicit length,
// 29 and 2, because construction from a literal alone would stop at that byte and the case would
// become a plain /index.html or /.
INSTANTIATE_TEST_SUITE_P(
    Table, TraversalTest,
    ::testing::Values(TraversalCase{"ParentThenEtc", "/../etc/passwd"},
                      TraversalCase{"ParentSibling", "/../secret.txt"}, TraversalCase{"DecodedDotDot", "/../x"},
                      TraversalCase{"BackAboveRoot", "/a/../../x"},
                      TraversalCase{"DeepBackAboveRoot", "/docs/../../../../secret.txt"},
                      TraversalCase{"DoubleSlash", "//x"}, TraversalCase{"DoubleSlashParent", "//../secret.txt"},
                      TraversalCase{"NoLeadingSlash", "../secret.txt"},
                      TraversalCase{"ParentByDirectoryName", "/../public/../secret.txt"},
                      TraversalCase{"Nul", std::string("/index.html\0/../../secret.txt", 29)},
                      TraversalCase{"NulAlone", std::string("/\0", 2)}, TraversalCase{"Backslashes", "/..\\secret.txt"},
                      TraversalCase{"BackslashParents", "\\..\\..\\secret.txt"},
                      TraversalCase{"VeryLongName", "/" + std::string(5000, 'a')},
                      TraversalCase{"VeryLongPath", "/" +
                                                        [] {
                                                          // Gives 2500 short segments, 5000 bytes together, so
                                                          // the path is too long as a whole while each name in
                                                          // it is short. VeryLongName covers the opposite, a
                                                          // single name of 5000 bytes.
                                                          std::string p;
                                                          for (int i = 0; i < 2500; ++i) p += "a/";
                                                          return p;
                                                        }()}),
    velk::testing::CaseName());

// location is the header value and href the same address as it must appear inside the HTML body;
// they differ only where a character needs HTML escaping.
struct RedirectCase {
  std::string name;
  std::string path;
  std::string location;
  std::string href;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.path; }

class RedirectTest : public StaticFilesTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, DirectoryWithoutSlashIsRedirected) {
  const RedirectCase& c = GetParam();
  const Outcome get = Run("GET", c.path);
  EXPECT_FALSE(get.next_called);
  EXPECT_EQ(get.w.status, 302);
  EXPECT_EQ(get.w.HeaderValue("Location"), c.location);
  EXPECT_EQ(get.w.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.w.body, "<a href=\"" + c.href + "\">Found</a>.\n\n");

  // HEAD must give the same status and headers as GET, with the link text left out.
  const Outcome head = Run("HEAD", c.path);
  EXPECT_FALSE(head.next_called);
  EXPECT_EQ(head.w.status, 302);
  EXPECT_EQ(head.w.HeaderValue("Location"), c.location);
  EXPECT_EQ(head.w.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.w.body, "");
}

// Repeats each redirect within the validity, so the second Location comes from a remembered
// decision and must still be the full encoded address.
TEST_P(RedirectTest, RedirectsAlikeFromWhatItRemembers) {
  const RedirectCase& c = GetParam();
  const http::Middleware step = CachedStep();
  for (const char* round : {"first", "remembered"}) {
    const Outcome out = RunOn(step, "GET", c.path);
    EXPECT_EQ(out.w.status, 302) << round;
    EXPECT_EQ(out.w.HeaderValue("Location"), c.location) << round;
  }
}

// Location is built from the resolved path plus a slash, so /empty/../docs leads to /docs/, while
// /.. resolves to the root and gets no second slash. In HtmlSpecial the characters <, " and > are
// percent-encoded in both forms; & and ' stay as they are in the header but become &amp; and &#39;
// in the body.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectTest,
    ::testing::Values(RedirectCase{"Plain", "/docs", "/docs/", "/docs/"},
                      RedirectCase{"Cleaned", "/empty/../docs", "/docs/", "/docs/"},
                      RedirectCase{"RootByDotDot", "/..", "/", "/"},
                      RedirectCase{"NonAscii", "/\xC3\xBC ber", "/%C3%BC%20ber/", "/%C3%BC%20ber/"},
                      RedirectCase{"HtmlSpecial", "/a&b<\"'>", "/a&b%3C%22'%3E/", "/a&amp;b%3C%22&#39;%3E/"}),
    velk::testing::CaseName());

// A directory that does not exist is no error when the step is made or called; requests simply go
// to the next handler.
TEST_F(StaticFilesTest, MissingDirectoryPassesOn) {
  EXPECT_TRUE(Run("GET", "/", (root_ / "no-such-dir").string()).next_called);
}

TEST_F(StaticFilesTest, ClosesEveryFileItOpens) {
  // Walking /proc/self/fd opens a descriptor of its own, but both counts include it, so the
  // comparison still holds.
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
  const auto before = open_fds();
  // The paths take different ways out: an index, a plain file, a redirect, a directory without
  // index, an index that is a directory, and a miss. Each of them has to release what it opened.
  for (const char* path : {"/", "/docs/guide.txt", "/docs", "/empty/", "/index-dir/", "/nope"}) Run("GET", path);
  EXPECT_EQ(open_fds(), before);
}

// What the step remembers about a path, and when it looks again.
TEST_F(StaticFilesTest, FileAddedAfterAMissIsFoundOnceTheValidityHasPassed) {
  const http::Middleware step = CachedStep();
  EXPECT_TRUE(RunOn(step, "GET", "/new.txt").next_called);
  Write(public_ / "new.txt", "new");
  EXPECT_TRUE(RunOn(step, "GET", "/new.txt").next_called) << "the miss is believed within the validity";
  Advance(kValidity);
  const Outcome out = RunOn(step, "GET", "/new.txt");
  EXPECT_FALSE(out.next_called);
  EXPECT_EQ(out.w.body, "new");
}

TEST_F(StaticFilesTest, IndexAddedToADirectoryIsFoundOnceTheValidityHasPassed) {
  const http::Middleware step = CachedStep();
  EXPECT_TRUE(RunOn(step, "GET", "/empty/").next_called);
  Write(public_ / "empty" / "index.html", "now there is one");
  // One nanosecond short of the validity the old answer still stands; the next nanosecond reaches
  // it exactly, and that is already enough to look again.
  Advance(kValidity - std::chrono::nanoseconds(1));
  EXPECT_TRUE(RunOn(step, "GET", "/empty/").next_called);
  Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(RunOn(step, "GET", "/empty/").w.body, "now there is one");
}

TEST_F(StaticFilesTest, DirectoryReplacedByAFileIsServedOnceTheValidityHasPassed) {
  const http::Middleware step = CachedStep();
  EXPECT_EQ(RunOn(step, "GET", "/empty").w.status, 302);
  fs::remove(public_ / "empty");
  Write(public_ / "empty", "a file now");
  // The redirect is repeated although /empty is a file by now, since a remembered redirect is not
  // checked against the disk until the validity has passed.
  EXPECT_EQ(RunOn(step, "GET", "/empty").w.status, 302);
  Advance(kValidity);
  EXPECT_EQ(RunOn(step, "GET", "/empty").w.body, "a file now");
}

TEST_F(StaticFilesTest, ServedFileChangedInPlaceIsServedAsItIsNow) {
  const http::Middleware step = CachedStep();
  EXPECT_EQ(RunOn(step, "GET", "/docs/guide.txt").w.body, "guide");
  { std::ofstream(public_ / "docs" / "guide.txt", std::ios::binary | std::ios::trunc) << "a longer guide"; }
  // The file was truncated and rewritten, so it is still the same file on disk, and the clock has
  // not moved. Length and date must therefore be read for each request: keeping those of the first
  // answer would announce 5 bytes for a body of 14.
  const std::int64_t when = 1700000000;
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (public_ / "docs" / "guide.txt").c_str(), times, 0), 0);
  const Outcome out = RunOn(step, "GET", "/docs/guide.txt");
  EXPECT_EQ(out.w.body, "a longer guide");
  EXPECT_EQ(out.w.HeaderValue("Content-Length"), "14");
  EXPECT_EQ(out.w.HeaderValue("Last-Modified"), http::FormatHTTPDate(when));
}

TEST_F(StaticFilesTest, ServedFileRemovedOrReplacedIsSeenAtOnce) {
  const http::Middleware step = CachedStep();
  EXPECT_EQ(RunOn(step, "GET", "/docs/guide.txt").w.body, "guide");
  // The new file is prepared outside public_ and then renamed over the old one, which puts a
  // different file under the same name. A descriptor kept from the first request would still read
  // "guide", so the step has to notice that the name now leads elsewhere, without waiting for the
  // validity.
  Write(root_ / "staged.txt", "replaced guide");
  fs::rename(root_ / "staged.txt", public_ / "docs" / "guide.txt");
  EXPECT_EQ(RunOn(step, "GET", "/docs/guide.txt").w.body, "replaced guide");

  EXPECT_EQ(RunOn(step, "GET", "/").w.body, kIndex);
  fs::remove(public_ / "index.html");
  EXPECT_TRUE(RunOn(step, "GET", "/").next_called);
}

TEST_F(StaticFilesTest, HoldsABoundedNumberOfFilesOpen) {
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
  const auto before = open_fds();
  {
    // Five files take turns with room for two, so files must be closed and reopened in every
    // round. The misses in between must not hold descriptors either.
    constexpr std::size_t kMaxOpen = 2;
    const http::Middleware step = CachedStep(kMaxOpen);
    for (int i = 0; i < 5; ++i) Write(public_ / ("f" + std::to_string(i)), "file " + std::to_string(i));
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(RunOn(step, "GET", "/" + name).w.body, "file " + std::to_string(i));
        EXPECT_TRUE(RunOn(step, "GET", "/missing-" + name).next_called);
      }
      EXPECT_LE(open_fds(), before + static_cast<long>(kMaxOpen));
    }
  }
  // The step was destroyed at the end of the block above, and the descriptors it kept must have
  // gone with it.
  EXPECT_EQ(open_fds(), before) << "the step's files outlived it";
}

TEST_F(StaticFilesTest, ServesFromManyThreadsAtOnce) {
  const http::Middleware step = CachedStep();
  constexpr int kThreads = 8;
  // Each thread adds only to its own element and the vector never grows, so the counters need no
  // lock. The inner block ends by joining the threads, which must happen before the counters are
  // read.
  std::vector<int> wrong(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          wrong[t] += RunOn(step, "GET", "/docs/guide.txt").w.body != "guide";
          wrong[t] += RunOn(step, "GET", "/").w.body != kIndex;
          // Nothing in the tree has this path, so the threads also share a remembered miss besides
          // two files and a redirect.
          wrong[t] += !RunOn(step, "GET", "/api/v1/test").next_called;
          wrong[t] += RunOn(step, "GET", "/docs").w.status != 302;
        }
      });
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(CleanPath, ResolvesSegments) {
  // A trailing slash is dropped, the result starts with a slash even for empty input, and ".." at
  // the root stays there. Only segments that are exactly "." or ".." are special: "..a", "b.." and
  // "..." are ordinary names, and a backslash does not separate segments.
  const std::pair<std::string, std::string> cases[] = {{"", "/"},
                                                       {"/", "/"},
                                                       {"/a/b/", "/a/b"},
                                                       {"//a///b", "/a/b"},
                                                       {"/a/./b/.", "/a/b"},
                                                       {"/a/../b", "/b"},
                                                       {"/../../a", "/a"},
                                                       {"a/b", "/a/b"},
                                                       {"/..a/b..", "/..a/b.."},
                                                       {"/.../x", "/.../x"},
                                                       {"/a\\..\\b", "/a\\..\\b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
  // A NUL byte makes the whole path invalid instead of ending it early; the length of 4 keeps the
  // byte in the string.
  EXPECT_EQ(CleanPath(std::string("/a\0b", 4)), std::nullopt);
}

}  // namespace
}  // namespace velk::app
