// The whole road of a request: front door, routers, handlers, mapper and the real database.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/log/log.hpp"
#include "tests/integration/service_fixture.hpp"
#include "tests/support/captured_log.hpp"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the service from outside: requests go over a loopback socket to the server that the
// fixture starts for each test, and the replies are compared down to exact headers and bytes.
// Tests prepare their state first, with rows written through Sql and files put in a TempDir whose
// path goes into a storages row, and then send the request. Where log output matters, a
// CapturedLog is set up before the request it should record. StaticFiles also moves the process
// into a directory of its own before the service starts, and back after it has stopped.
constexpr std::string_view kOrigin = "Origin: http://localhost:4200\r\n";

/// A temporary directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the six X's in place, so it needs the writable buffer of a std::string and
  // not a literal. The directory it makes is new, so tests cannot meet each other's files.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velk-it-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // In the Service tests the directory is a local of the test body, so it is gone before TearDown
  // stops the service. StaticFiles holds it as a member instead, so there it outlives the service.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The name may hold subdirectories, which are created as needed. The stream is a temporary that
  // closes at the end of its statement, so the bytes are on disk when Write returns. Writing the
  // same name again replaces the content.
  void Write(const std::string& name, std::string_view bytes) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

using Service = ServiceFixture;

TEST_F(Service, DiagnosticRouteAnswersTheEightBytesWithCorsHeaders) {
  auto reply = GetPath("/api/v1/test", kOrigin);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Eight bytes for seven characters: two quotes, four ASCII letters and the two-byte UTF-8 form
  // of the o with dots. Content-Length has to count bytes, hence 8 and not 7.
  EXPECT_EQ(reply->body, "\"w\xC3\xB6rks\"");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Header("Content-Length"), "8");
  EXPECT_EQ(reply->Header("Vary"), "Origin");
  EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "http://localhost:4200");
  EXPECT_FALSE(reply->Header("Date").empty());
}

TEST_F(Service, RoutingReplies) {
  struct Case {
    std::string request;
    int status;
    std::string location;
    std::string body;
  };
  // An empty location means that no Location value is expected. The two 301 cases show the path
  // being cleaned, a doubled slash in one and a ".." segment in the other, while the query "?x=1"
  // is carried over to the target.
  const std::vector<Case> cases = {
      {Get("/nowhere"), 404, "", "404 page not found\n"},
      {Get("/api/v1/files/"), 404, "", "404 page not found\n"},
      {"DELETE /api/v1/files HTTP/1.1\r\nHost: x\r\n\r\n", 405, "", ""},
      {"POST /api/v1/test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "", ""},
      {Get("/api/v1//files"), 301, "/api/v1/files", ""},
      {Get("/api/v1/files/../files?x=1"), 301, "/api/v1/files?x=1", ""},
  };
  for (const auto& c : cases) {
    auto reply = Request(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(reply->Header("Location"), c.location) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
  }
}

// The path matches no route, and a plain request to it would not give 200, so the reply must come
// before routing. The origin comes back in the letter case it was sent in, while the method and
// header name come back normalised: "put" as "PUT" and "content-type" as "Content-Type".
TEST_F(Service, PreflightIsAnsweredWithoutTheRouters) {
  auto reply = Request(
      "OPTIONS /api/v1/nothing-here HTTP/1.1\r\nHost: x\r\nOrigin: http://LOCALHOST:4200\r\n"
      "Access-Control-Request-Method: put\r\nAccess-Control-Request-Headers: content-type\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->Count("Vary"), 3u);
  EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "http://LOCALHOST:4200");
  EXPECT_EQ(reply->Header("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(reply->Header("Access-Control-Allow-Headers"), "Content-Type");
}

TEST_F(Service, ErrorReplyCarriesCorsHeadersAndLogsTheHandlersCall) {
  // Both captures must exist before the request, because the handler's error and the request line
  // go to two different logs.
  CapturedLog standard(log::Standard());
  CapturedLog front(log::FrontDoor());
  auto reply = GetPath("/api/v1/files/999/file", kOrigin);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "{\"status\":\"record not found\"}\n");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "http://localhost:4200");
  // The line number is left open, so that edits to the repository source do not break the test.
  // The file name is fixed, because the log has to point at the place that raised the error.
  EXPECT_THAT(standard.Text(), ::testing::ContainsRegex("files/repository\\.cpp:[0-9]+: record not found\n"));
  EXPECT_THAT(front.Text(), HasSubstr(" | 404 | \t "));
}

// The body is never sent: the reply must come without it, from every route, in the API's own error form.
TEST_F(Service, ContentLengthOverTheLimitIs413OnEveryRoute) {
  // The list mixes reads, writes and a path without a route, so the limit has to apply ahead of
  // routing and whatever the method. 1048577 is 1 MiB (1048576) plus one byte, the smallest length
  // over that size.
  for (const char* request : {"GET /api/v1/files", "GET /api/v1/test", "GET /api/v1/files/1/file",
                              "DELETE /api/v1/files/1", "POST /api/v1/files", "PUT /api/v1/nowhere"}) {
    // Each request needs its own connection, since the server is expected to close it after the
    // refusal. The unsent body bytes would otherwise leave no clear start for a next request.
    RawConnection connection(Port());
    ASSERT_TRUE(connection.Send(std::string(request) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n" +
                                std::string(kOrigin) + "\r\n"));
    auto reply = connection.ReadReply();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 413) << request;
    EXPECT_EQ(reply->body, "{\"status\":\"request body too large\"}\n") << request;
    EXPECT_EQ(reply->Header("Connection"), "close") << request;
    EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "http://localhost:4200") << request;
    EXPECT_TRUE(connection.PeerClosed()) << request;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM files"), "0\n");
}

TEST_F(Service, RequestLogLineShowsEachField) {
  CapturedLog front(log::FrontDoor());
  ASSERT_TRUE(GetPath("/api/v1/test?q=1"));
  const std::string text = front.Text();
  // MatchesRegex has to match the whole text, so this also proves that exactly one line was
  // logged. The request carried "?q=1" but the line ends in the bare path: the query is left out
  // of the log. The escaped byte pair is the micro sign in UTF-8.
  EXPECT_THAT(text, ::testing::MatchesRegex("\\[velk\\] [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                            "(Z|[+-][0-9]{2}:[0-9]{2}) \\| 200 \\| \t [0-9.]+(ns|\xC2\xB5s|ms|s) \\| "
                                            "127\\.0\\.0\\.1 \\| GET /api/v1/test \n"));
}

TEST_F(Service, EmptyCatalogueListsAsEmptyArray) {
  auto reply = GetPath("/api/v1/files");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // No rows must give an empty JSON array and not null, so that clients can iterate over the
  // result without a special case.
  EXPECT_EQ(reply->body, "[]\n");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Header("X-Content-Type-Options"), "");
}

TEST_F(Service, ListingNestsLiveStoragesAndLeavesOthersEmpty) {
  // Four cases in one listing: file 1 has a live storage, file 2 has storage 0, which has no row,
  // file 3 belongs to a soft-deleted storage, and file 4 is soft-deleted itself and must not
  // appear at all.
  Sql("INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES "
      "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '/data/'),"
      "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '/gone/');"
      "UPDATE storages SET deleted_at = '2018-06-02 00:00:00' WHERE id = 2;"
      "INSERT INTO files (id, created_at, updated_at, storage_id, relative_path, file_type) VALUES "
      "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', 1, 'a.txt', 0),"
      "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', 0, 'b<c>.png', 1),"
      "(3, '2018-06-01 12:00:00', '2018-06-01 12:00:00', 2, 'c.txt', 0),"
      "(4, '2018-06-01 12:00:00', '2018-06-01 12:00:00', 1, 'deleted.txt', 0);"
      "UPDATE files SET deleted_at = '2018-06-03 00:00:00' WHERE id = 4;");
  auto reply = GetPath("/api/v1/files");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  // The suite runs in Europe/Berlin: wall-clock times read back with the summer offset.
  const std::string empty_storage =
      "  \"Storage\": {\n   \"ID\": 0,\n   \"CreatedAt\": \"0001-01-01T00:00:00Z\",\n"
      "   \"UpdatedAt\": \"0001-01-01T00:00:00Z\",\n   \"DeletedAt\": null,\n   \"AbsolutePath\": \"\"\n  },\n";
  const std::string times =
      "  \"CreatedAt\": \"2018-06-01T12:00:00+02:00\",\n  \"UpdatedAt\": \"2018-06-01T12:00:00+02:00\",\n"
      "  \"DeletedAt\": null,\n";
  const std::string expected =
      "[\n {\n  \"ID\": 1,\n" + times +
      "  \"Storage\": {\n   \"ID\": 1,\n   \"CreatedAt\": \"2018-06-01T12:00:00+02:00\",\n"
      "   \"UpdatedAt\": \"2018-06-01T12:00:00+02:00\",\n   \"DeletedAt\": null,\n"
      "   \"AbsolutePath\": \"/data/\"\n  },\n"
      "  \"StorageID\": 1,\n  \"RelativePath\": \"a.txt\",\n  \"FileType\": 0\n },\n {\n  \"ID\": 2,\n" +
      times + empty_storage +
      "  \"StorageID\": 0,\n  \"RelativePath\": \"b\\u003cc\\u003e.png\",\n  \"FileType\": 1\n },\n {\n"
      "  \"ID\": 3,\n" +
      times + empty_storage + "  \"StorageID\": 2,\n  \"RelativePath\": \"c.txt\",\n  \"FileType\": 0\n }\n]\n";
  EXPECT_EQ(reply->body, expected);
}

TEST_F(Service, RawContent) {
  TempDir dir;
  dir.Write("hello.txt", "hello, world\n");
  // The length 16 is given because the bytes contain NULs; without it the string would end after
  // the first 8.
  dir.Write("pixel.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  dir.Write("empty.txt", "");
  // The file serves only to bring the directory "sub" into being, which file row 5 then points at.
  dir.Write("sub/keep", "");
  // This and the next file tell two ways of joining apart. Storage 2 has the root ".../data"
  // without a final slash: plain concatenation with "a.txt" would give ".../dataa.txt" and serve
  // the wrong text, while a proper join gives ".../data/a.txt".
  dir.Write("dataa.txt", "glued to the root's name");
  dir.Write("data/a.txt", "joined with one slash");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);  // no writer: must not block the thread
  const std::string root = dir.path().string() + "/";
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + root + "'), (2, '" + dir.path().string() +
      "/data');"
      "INSERT INTO files (id, storage_id, relative_path) VALUES (1, 1, 'hello.txt'), (2, 1, 'pixel.png'),"
      "(3, 1, 'empty.txt'), (4, 1, 'missing.txt'), (5, 1, 'sub'), (6, 2, 'a.txt'), (7, 1, ''), (8, 1, 'pipe'),"
      "(9, 2, 'b.txt');");
  struct Case {
    std::string id;
    int status;
    std::string content_type;
    std::string body;
  };
  // For a directory the error says "read", because opening it works and only reading fails; a
  // missing file already fails at "open". Row 7 has an empty relative path and so names the root
  // itself. An unknown id and one that is not a number give the same 404, and an empty file has no
  // Content-Type.
  const std::vector<Case> cases = {
      {"1", 200, "text/plain; charset=utf-8", "hello, world\n"},
      {"2", 200, "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"3", 200, "", ""},
      {"4", 500, "text/plain; charset=utf-8",
       "{\"status\":\"Error reading file: open " + root + "missing.txt: no such file or directory\"}\n"},
      {"5", 500, "text/plain; charset=utf-8",
       "{\"status\":\"Error reading file: read " + root + "sub: is a directory\"}\n"},
      // A root without its final "/" is still a directory: one "/" joins it, also in the error text.
      {"6", 200, "text/plain; charset=utf-8", "joined with one slash"},
      {"9", 500, "text/plain; charset=utf-8",
       "{\"status\":\"Error reading file: open " + root + "data/b.txt: no such file or directory\"}\n"},
      {"7", 500, "text/plain; charset=utf-8",
       "{\"status\":\"Error reading file: read " + root + ": is a directory\"}\n"},
      // Not a regular file: refused without reading (what a FIFO gives would be gone for its next reader).
      {"8", 403, "text/plain; charset=utf-8", "{\"status\":\"not a regular file: pipe: it is a FIFO\"}\n"},
      {"999", 404, "text/plain; charset=utf-8", "{\"status\":\"record not found\"}\n"},
      {"abc", 404, "text/plain; charset=utf-8", "{\"status\":\"record not found\"}\n"},
  };
  for (const auto& c : cases) {
    auto reply = GetPath("/api/v1/files/" + c.id + "/file");
    ASSERT_TRUE(reply) << c.id;
    EXPECT_EQ(reply->status, c.status) << c.id;
    EXPECT_EQ(reply->Header("Content-Type"), c.content_type) << c.id;
    EXPECT_EQ(reply->body, c.body) << c.id;
  }
}

// The file is on disk and its storage is live, so only the deleted_at of the file's own row can
// cause the 404.
TEST_F(Service, RawContentOfASoftDeletedFileIsNotFound) {
  TempDir dir;
  dir.Write("a.txt", "a");
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.path().string() +
      "/'); INSERT INTO files (id, storage_id, relative_path, deleted_at) VALUES (1, 1, 'a.txt', NOW());");
  auto reply = GetPath("/api/v1/files/1/file");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
}

// Reads the peak resident size of the whole process, which here holds both the server and the test
// client. substr(6) drops "VmHWM:", and stol skips the blanks and stops before the unit, so
// "VmHWM:   12345 kB" gives 12345. Gives -1 when there is no such line.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(Service, LargeRawFileStreamsInBoundedMemory) {
  TempDir dir;
  {
    // The inner scope closes the stream, so that all 64 blocks are written out before the request
    // asks for the file.
    std::ofstream out(dir.path() / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 1);
    for (int i = 0; i < 64; ++i) out << block;
  }
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.path().string() +
      "/'); INSERT INTO files (id, storage_id, relative_path) VALUES (1, 1, 'big.bin');");
  // Taken after the file has been written, so the 1 MiB block used for that is already part of the
  // peak and does not count against the download.
  const long before = PeakResidentKiB();
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(Get("/api/v1/files/1/file", "Connection: close\r\n")));
  std::string head;
  const std::uint64_t total = connection.Drain(head, 512, std::chrono::seconds(60));
  const auto end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_THAT(head.substr(0, end), HasSubstr("Content-Length: 67108864"));
  // `end` is where the blank line starts, and 4 is the length of "\r\n\r\n". With a head of 200
  // bytes the body begins at 204, and the rest must be 64 MiB, that is 67108864 bytes.
  EXPECT_EQ(total - end - 4, 64u << 20);
  // The peak may grow by 32 MiB, half the size of the file, so a server that gathers the whole
  // body before sending goes over the limit.
  EXPECT_LT(PeakResidentKiB() - before, 32 * 1024);
}

TEST_F(Service, SeedingAddsOneStorageAndOneFileEachCall) {
  CapturedLog standard(log::Standard());
  // Seeding is not idempotent: a second call adds a second pair of rows. The ids can be written
  // out as 1 and 2 because each test has a fresh database.
  for (int call = 1; call <= 2; ++call) {
    auto reply = GetPath("/api/v1/mock/files");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "\"done\"\n");
  }
  EXPECT_EQ(Sql("SELECT id, absolute_path FROM storages ORDER BY id"),
            "1\t/go/src/app/dev/files/\n2\t/go/src/app/dev/files/\n");
  EXPECT_EQ(Sql("SELECT id, storage_id, relative_path, file_type FROM files ORDER BY id"),
            "1\t1\ttest.txt\t0\n2\t2\ttest.txt\t0\n");
  EXPECT_THAT(standard.Text(), HasSubstr("&files.Storage{RecordBase:files.RecordBase{ID:0x1, "));
  EXPECT_THAT(standard.Text(), HasSubstr("AbsolutePath:\"/go/src/app/dev/files/\"}"));
}

TEST_F(Service, ConcurrentSeedingKeepsEachFileWithItsOwnStorage) {
  std::vector<std::future<std::optional<Reply>>> calls;
  // launch::async gives each call a thread of its own, so the twenty requests can overlap. A
  // handler that looked up the newest storage, and not the one it had just made, could then attach
  // its file to another call's storage.
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return GetPath("/api/v1/mock/files"); }));
  for (auto& call : calls) {
    auto reply = call.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM files f JOIN storages s ON s.id = f.storage_id"), "20\n");
  // Every storage has exactly one file: no file points at another call's storage.
  EXPECT_EQ(Sql("SELECT count(DISTINCT storage_id) FROM files"), "20\n");
}

TEST_F(Service, DatabaseFailureIsAnErrorReply) {
  // The table goes away while the service is running, so the failure shows up in the query and not
  // at startup. 1146 is MySQL's number for a table that does not exist.
  Sql("DROP TABLE files");
  auto reply = GetPath("/api/v1/files");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_THAT(reply->body, StartsWith("{\"status\":\"Database error: Error 1146: "));
  auto seed = GetPath("/api/v1/mock/files");
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->status, 500);
  EXPECT_THAT(seed->body, StartsWith("{\"status\":\"Database error: "));
}

class StaticFiles : public ServiceFixture {
 protected:
  // The working directory has to change before the service starts, and the files have to be there
  // by then. The directory is process-wide, so the old one is remembered for TearDown.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    dir_.Write("public/index.html", "<html><body>front end</body></html>");
    dir_.Write("public/app/main.js", "console.log(1)");
    // Uses the path of the diagnostic route on purpose, to show which of the two wins.
    dir_.Write("public/api/v1/test", "shadowed");
    ServiceFixture::SetUp();
  }
  // The service stops first, while its files are still in place. Going back to the old directory
  // comes next, before dir_ is destroyed with the fixture, so the process never stands in a
  // removed directory.
  void TearDown() override {
    ServiceFixture::TearDown();
    fs::current_path(previous_);
  }
  TempDir dir_;
  fs::path previous_;
};

TEST_F(StaticFiles, IndexRedirectAndShadowing) {
  auto index = GetPath("/", kOrigin);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<html><body>front end</body></html>");
  EXPECT_EQ(index->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(index->Header("Last-Modified").empty());
  EXPECT_EQ(index->Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(index->Header("Access-Control-Allow-Origin"), "");  // static files get no CORS headers

  // A directory asked for without its final slash is redirected to the form with it. Unlike the
  // API's path cleaning, this is a 302 and the query is dropped.
  auto redirect = GetPath("/app?x=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->Header("Location"), "/app/");
  EXPECT_EQ(redirect->body, "<a href=\"/app/\">Found</a>.\n\n");

  auto shadow = GetPath("/api/v1/test");
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->body, "shadowed");

  // Range ends are inclusive, so 0-6 is seven bytes, "console", out of the 14 in "console.log(1)".
  auto range = GetPath("/app/main.js", "Range: bytes=0-6\r\n");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "console");
  EXPECT_EQ(range->Header("Content-Range"), "bytes 0-6/14");

  // Sends back the date from the first reply. The file has not changed since, so the answer is 304
  // with an empty body.
  auto unchanged = GetPath("/", "If-Modified-Since: " + index->Header("Last-Modified") + "\r\n");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");
}

}  // namespace
}  // namespace velk::testing
