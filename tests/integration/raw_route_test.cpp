// The raw route as a file server: ranges, validators and conditionals, HEAD, downloads, paths kept below their
// storage root, and a file that changes while it is served.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/http/http_date.hpp"
#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

/// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "velk-raw-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Ends in a slash, the form most tests store as absolute_path. The test for paths outside the
  // root also stores one without it.
  std::string Root() const { return path_.string() + "/"; }
  // Creates missing parent directories, so a name like "sub/dir/100%.txt" works, and replaces the
  // content of an existing file.
  void Write(const std::string& name, std::string_view bytes) const {
    fs::create_directories((path_ / name).parent_path());
    // The stream is a temporary that ends with the statement, so the bytes are written out and the
    // file closed before a request can ask for it.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

// 900 bytes of text, every offset different enough that a slice from the wrong place shows.
std::string Lines() {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %03d\n", i);
    text += line;
  }
  return text;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty string is found at each position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

using RawRoute = ServiceFixture;

TEST_F(RawRoute, RangesAndConditionals) {
  TempDir dir;
  const std::string content = Lines();
  dir.Write("lines.txt", content);
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.Root() +
      "'); INSERT INTO files (id, storage_id, relative_path) VALUES (1, 1, 'lines.txt');");
  // An unconditional request comes first because the validators are known only at run time; the
  // cases refer to them through placeholders.
  auto plain = GetPath("/api/v1/files/1/file");
  ASSERT_TRUE(plain);
  const std::string etag = plain->Header("ETag");
  const std::string modified = plain->Header("Last-Modified");
  // A leading quote means a strong tag, as a weak one starts with W/. The If-Range cases depend on
  // this, since a weak tag does not count as a match there.
  ASSERT_THAT(etag, StartsWith("\""));
  ASSERT_FALSE(modified.empty());
  // One hour back, so the two dates differ clearly although HTTP dates carry whole seconds only.
  const std::string earlier = http::FormatHTTPDate(*http::ParseHTTPDate(modified) - 3600);

  // One request and the reply it must get. Status 206 with an empty content_range marks a
  // multipart reply, which the loop below checks in a branch of its own.
  struct Case {
    std::string name;
    std::string headers;  // "{etag}", "{modified}" and "{earlier}" are filled in
    int status;
    std::string content_range;
    std::string body;  // for a multipart reply: the parts' Content-Range lines and bytes, in order
    std::string method = "GET";
  };
  const std::string whole = content;
  // Takes a length, while HTTP ranges name the last byte: 100-199 is slice(100, 100), and the last
  // 50 bytes of 900 start at 850.
  const auto slice = [&](std::size_t start, std::size_t length) { return content.substr(start, length); };
  // Edges worth knowing: an end past the file is clamped to 899, while a start at 900 overlaps
  // nothing and gives 416. Ranges that add up to more than the file (two times 900) get the whole
  // file with 200. A failed If-Range also drops the range and answers 200, whereas a failed
  // If-Match gives 412.
  const std::vector<Case> cases = {
      {"plain", "", 200, "", whole},
      {"single", "Range: bytes=100-199\r\n", 206, "bytes 100-199/900", slice(100, 100)},
      {"suffix", "Range: bytes=-50\r\n", 206, "bytes 850-899/900", slice(850, 50)},
      {"open-ended", "Range: bytes=850-\r\n", 206, "bytes 850-899/900", slice(850, 50)},
      {"end past the last byte", "Range: bytes=800-5000\r\n", 206, "bytes 800-899/900", slice(800, 100)},
      {"whole as a range", "Range: bytes=0-\r\n", 206, "bytes 0-899/900", whole},
      {"multiple", "Range: bytes=0-8,90-98\r\n", 206, "",
       "bytes 0-8/900|" + slice(0, 9) + "|bytes 90-98/900|" + slice(90, 9)},
      {"overlapping, merged", "Range: bytes=0-99,50-149\r\n", 206, "bytes 0-149/900", slice(0, 150)},
      {"overlapping beyond the size", "Range: bytes=0-899,0-899\r\n", 200, "", whole},
      {"unsatisfiable", "Range: bytes=900-\r\n", 416, "bytes */900", "invalid range: failed to overlap\n"},
      {"malformed", "Range: bytes=abc\r\n", 416, "", "invalid range\n"},
      {"If-Range tag matches", "Range: bytes=100-199\r\nIf-Range: {etag}\r\n", 206, "bytes 100-199/900",
       slice(100, 100)},
      {"If-Range tag differs", "Range: bytes=100-199\r\nIf-Range: \"other\"\r\n", 200, "", whole},
      {"If-Range weak tag never matches", "Range: bytes=100-199\r\nIf-Range: W/{etag}\r\n", 200, "", whole},
      {"If-Range date matches", "Range: bytes=100-199\r\nIf-Range: {modified}\r\n", 206, "bytes 100-199/900",
       slice(100, 100)},
      {"If-Range date differs", "Range: bytes=100-199\r\nIf-Range: {earlier}\r\n", 200, "", whole},
      {"If-None-Match", "If-None-Match: {etag}\r\n", 304, "", ""},
      {"If-None-Match in a list", "If-None-Match: \"a\", {etag}\r\n", 304, "", ""},
      {"If-None-Match star", "If-None-Match: *\r\n", 304, "", ""},
      {"If-None-Match differs", "If-None-Match: \"other\"\r\n", 200, "", whole},
      {"If-None-Match wins over If-Modified-Since", "If-None-Match: \"other\"\r\nIf-Modified-Since: {modified}\r\n",
       200, "", whole},
      {"If-Modified-Since", "If-Modified-Since: {modified}\r\n", 304, "", ""},
      {"If-Modified-Since earlier", "If-Modified-Since: {earlier}\r\n", 200, "", whole},
      {"If-Match", "If-Match: {etag}\r\n", 200, "", whole},
      {"If-Match differs", "If-Match: \"other\"\r\n", 412, "", ""},
      {"If-Match wins over If-Unmodified-Since", "If-Match: {etag}\r\nIf-Unmodified-Since: {earlier}\r\n", 200, "",
       whole},
      {"If-Match before If-None-Match", "If-Match: \"other\"\r\nIf-None-Match: {etag}\r\n", 412, "", ""},
      {"If-Unmodified-Since earlier", "If-Unmodified-Since: {earlier}\r\n", 412, "", ""},
      {"If-Unmodified-Since same", "If-Unmodified-Since: {modified}\r\n", 200, "", whole},
      {"412 before the range", "If-Match: \"other\"\r\nRange: bytes=0-9\r\n", 412, "", ""},
      {"HEAD", "", 200, "", "", "HEAD"},
      {"HEAD of a range", "Range: bytes=100-199\r\n", 206, "bytes 100-199/900", "", "HEAD"},
      {"HEAD, If-None-Match", "If-None-Match: {etag}\r\n", 304, "", "", "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers = c.headers;
    // Filled in here for each case; W/{etag} thereby becomes the weak form of the real tag.
    ReplaceAll(headers, "{etag}", etag);
    ReplaceAll(headers, "{modified}", modified);
    ReplaceAll(headers, "{earlier}", earlier);
    // A reply to HEAD declares a length but sends no body, so Request has to be told not to wait
    // for one.
    const bool head = c.method == "HEAD";
    auto reply = Request(c.method + " /api/v1/files/1/file HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n", head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // Checked ahead of the branches on status, so it covers 304, 412 and 416 as well.
    EXPECT_EQ(reply->Header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->Header("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_EQ(reply->Header("ETag"), etag);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(reply->Header("Last-Modified"), modified);
      EXPECT_EQ(reply->Header("Accept-Ranges"), "bytes");
    }
    const std::string type = reply->Header("Content-Type");
    // Several ranges in one reply: each part carries its own Content-Range and the header of the
    // reply has none.
    if (c.status == 206 && c.content_range.empty()) {
      // multipart/byteranges: each part is the boundary, its own Content-Range and Content-Type, and the bytes.
      ASSERT_THAT(type, StartsWith("multipart/byteranges; boundary="));
      // The server picks the boundary, so the expected body can be built only after it is read
      // from the reply.
      const std::string boundary = type.substr(type.find('=') + 1);
      std::string expected;
      std::string_view rest = c.body;
      bool first = true;
      // Takes the expected text apart in pairs of range and bytes, as in "bytes 0-8/900|...|bytes
      // 90-98/900|...". The bar can separate them because the file content contains none. When no
      // further bar is found, the rest becomes empty and the loop ends.
      while (!rest.empty()) {
        const auto bar = rest.find('|');
        const std::string_view range = rest.substr(0, bar);
        rest.remove_prefix(bar + 1);
        const auto next = rest.find('|');
        const std::string_view bytes = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        // The line break before a boundary belongs to the boundary and not to the bytes, so the
        // first part goes without one.
        expected += std::string(first ? "" : "\r\n") + "--" + boundary + "\r\nContent-Range: " + std::string(range) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(bytes);
        first = false;
      }
      expected += "\r\n--" + boundary + "--\r\n";
      EXPECT_EQ(reply->body, expected);
      EXPECT_EQ(reply->Header("Content-Length"), std::to_string(expected.size()));
      // The checks below are for replies with a single body and would compare against the
      // bar-separated text.
      continue;
    }
    EXPECT_EQ(reply->body, c.body);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(type, "text/plain; charset=utf-8");
      // Without a range the length is 900, for HEAD too. With a range and no expected body the
      // case is HEAD of 100-199, hence 100. Otherwise it is the size of the body, such as 50 for
      // the suffix case.
      const std::size_t length = c.content_range.empty() ? content.size() : c.body.empty() ? 100 : c.body.size();
      EXPECT_EQ(reply->Header("Content-Length"), std::to_string(length));
    }
    if (c.status == 304) {
      EXPECT_EQ(type, "");
    }
  }
}

TEST_F(RawRoute, EveryReplyCarriesTheSandboxPolicy) {
  TempDir dir;
  dir.Write("page.html", "<html><script>alert(document.cookie)</script></html>");
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.Root() +
      "'); INSERT INTO files (id, storage_id, relative_path) VALUES (1, 1, 'page.html'), (2, 1, 'missing.html'),"
      "(3, 1, '../page.html');");
  // One id for each kind of outcome: a file that is served, a row whose file is missing, a path
  // that climbs out of its root, and an id without a row.
  for (const std::string id : {"1", "2", "3", "999"}) {
    SCOPED_TRACE(id);
    auto reply = GetPath("/api/v1/files/" + id + "/file");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
  }
  // The type stays the sniffed one; the policy keeps the page from running script on this origin.
  EXPECT_EQ(GetPath("/api/v1/files/1/file")->Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RawRoute, DownloadNamesTheLastPathSegment) {
  TempDir dir;
  dir.Write("report.pdf", "%PDF-1.4\n");
  // Covers what a quoted header value cannot carry as it is: accented letters of two UTF-8 bytes
  // each, a space and double quotes.
  dir.Write("r\xC3\xA9sum\xC3\xA9 \"final\".txt", "text");
  dir.Write("sub/dir/100%.txt", "text");
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.Root() +
      "'); INSERT INTO files (id, storage_id, relative_path) VALUES (1, 1, 'report.pdf'),"
      "(2, 1, 'r\xC3\xA9sum\xC3\xA9 \"final\".txt'), (3, 1, 'sub/dir/100%.txt'), (4, 1, 'missing.pdf');");
  struct Case {
    std::string target;
    std::string disposition;
    int status = 200;
  };
  // The plain filename replaces awkward characters with an underscore, one for each letter even if
  // it takes two bytes. The filename* form keeps them percent-encoded: %C3%A9 for the accented
  // letter, %20 for the space, %25 for the percent sign.
  const std::vector<Case> cases = {
      {"1/file?download=1", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"2/file?download=1",
       "attachment; filename=\"r_sum_ _final_.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%22final%22.txt"},
      {"3/file?x=y&download=1", "attachment; filename=\"100_.txt\"; filename*=UTF-8''100%25.txt"},
      {"1/file", ""},
      {"1/file?download=0", ""},
      {"4/file?download=1", "", 500},  // an error reply is not offered for saving
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = GetPath("/api/v1/files/" + c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Content-Disposition"), c.disposition);
  }
}

TEST_F(RawRoute, PathsThatLeaveTheirRootAreRefused) {
  TempDir dir;
  // Lies beside the root and not in it. A reply that carried its text "outside" would show that a
  // path had escaped.
  dir.Write("canary.txt", "outside");
  dir.Write("root/a.txt", "inside");
  dir.Write("root/a..b.txt", "dots inside a name");
  dir.Write("root/..hidden", "a name that starts with dots");
  dir.Write("root/sub/keep", "");
  // A link out of the root is not followed, even one the operator placed.
  fs::create_directory_symlink(dir.path(), dir.path() / "root" / "link");
  const std::string canary = (dir.path() / "canary.txt").string();
  // Two storages for the same directory, with and without the trailing slash: file 13 must be
  // found and file 9 refused through the second one.
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.Root() + "root/'), (2, '" + dir.Root() +
      "root'); INSERT INTO files (id, storage_id, relative_path) VALUES "
      "(1, 1, '../canary.txt'), (2, 1, 'sub/../../canary.txt'), (3, 1, '" +
      canary +
      "'), (4, 1, './a.txt'),"
      "(5, 1, 'sub/./keep'), (6, 1, 'sub/..'), (7, 1, '..'), (8, 0, '../canary.txt'), (9, 2, '../canary.txt'),"
      "(10, 1, 'a..b.txt'), (11, 1, '..hidden'), (12, 1, 'link/canary.txt'), (13, 2, 'a.txt'),"
      "(14, 1, 'sub//keep');");
  // The body is compared in full for 200 but searched for as a part of the reply for 403.
  struct Case {
    std::string id;
    int status;
    std::string body;  // for 403: the reason that must be named
  };
  // Segments are judged as written and not by where they lead: "sub/.." stays inside the root and
  // is still refused. Whole segments are compared, so "a..b.txt" and "..hidden" pass, and so does
  // the empty segment in "sub//keep". The escaped backslashes are there because the reply puts
  // quotes inside a JSON string.
  const std::vector<Case> cases = {
      {"1", 403, "path leaves its storage root: ../canary.txt: it has a \\\"..\\\" segment"},
      {"2", 403, "it has a \\\"..\\\" segment"},
      {"3", 403, "path leaves its storage root: " + canary + ": it is absolute"},
      {"4", 403, "it has a \\\".\\\" segment"},
      {"5", 403, "it has a \\\".\\\" segment"},
      {"6", 403, "it has a \\\"..\\\" segment"},
      {"7", 403, "it has a \\\"..\\\" segment"},
      {"8", 403, "it has a \\\"..\\\" segment"},  // no storage: still no climbing out of the working directory
      {"9", 403, "it has a \\\"..\\\" segment"},
      {"10", 200, "dots inside a name"},
      {"11", 200, "a name that starts with dots"},
      {"12", 403, "path leaves its storage root: link/canary.txt: a symlink leads outside the storage"},
      {"13", 200, "inside"},
      {"14", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto reply = GetPath("/api/v1/files/" + c.id + "/file");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 403) {
      EXPECT_THAT(reply->body, StartsWith("{\"status\":\"path leaves its storage root: "));
      EXPECT_THAT(reply->body, HasSubstr(c.body));
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// What a browser's <video> asks while it plays and seeks: everything from the start, then from a later offset,
// on one connection, with the validator of the first reply.
TEST_F(RawRoute, VideoSeekAsABrowserAsksForIt) {
  TempDir dir;
  // The length is the 24 escaped bytes plus the 4 letters and has to change with them.
  std::string video(
      "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08\x42\x82\x84"
      "webm",
      28);
  // Fills the file to 200000 bytes with a pattern that repeats after 256 bytes, so neighbouring
  // offsets hold different values.
  for (int i = 0; video.size() < 200000; ++i) video.push_back(static_cast<char>(i * 31 + 7));
  dir.Write("clip.webm", video);
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.Root() +
      "'); INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (1, 1, 'clip.webm', 2);");
  // Both requests use this connection, so the first reply must be read to its last byte before the
  // second is sent, and the server has to keep the connection open.
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(Get("/api/v1/files/1/file", "Range: bytes=0-\r\n")));
  auto first = connection.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 206);
  EXPECT_EQ(first->Header("Content-Type"), "video/webm");
  EXPECT_EQ(first->Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(first->Header("Content-Range"), "bytes 0-199999/200000");
  EXPECT_EQ(first->body, video);

  // The file has not changed, so its tag still matches and the range is honoured; a mismatch would
  // bring the whole file with 200.
  ASSERT_TRUE(connection.Send(
      Get("/api/v1/files/1/file", "Range: bytes=150000-\r\nIf-Range: " + first->Header("ETag") + "\r\n")));
  auto seek = connection.ReadReply();
  ASSERT_TRUE(seek);
  EXPECT_EQ(seek->status, 206);
  EXPECT_EQ(seek->Header("Content-Type"), "video/webm");
  EXPECT_EQ(seek->Header("Content-Range"), "bytes 150000-199999/200000");
  // The last 50000 bytes, from offset 150000 to the end.
  EXPECT_EQ(seek->body, video.substr(150000));
}

// A file changed while a long range of it is on its way: the client ends up with all of one version, or with a
// reply cut short of its Content-Length, never a complete reply mixed from two.
class RawRouteChange : public ServiceFixture {
 protected:
  // 33554432 bytes. If the buffers could take it all, the server would be done before the change
  // and the tests would prove nothing.
  static constexpr std::size_t kSize = 32u << 20;  // well beyond what loopback socket buffers hold

  // What the head promised against what arrived. `declared` stays 0 when no Content-Length was
  // found.
  struct Received {
    std::uint64_t declared = 0;
    std::string body;
  };

  // The base fixture goes first, as Sql relies on it. The old version is all 'A' and the tests
  // write 'B', so a mixture can be seen in the bytes.
  void SetUp() override {
    ServiceFixture::SetUp();
    dir_.Write("big.bin", std::string(kSize, 'A'));
    Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir_.Root() +
        "'); INSERT INTO files (id, storage_id, relative_path) VALUES (1, 1, 'big.bin');");
  }

  // Asks for a long range, lets the server fill the socket and wait, runs `change`, then reads what comes.
  Received ReadWhile(const std::function<void()>& change) {
    RawConnection connection(Port());
    // Connection: close makes the server end the connection after the reply, which lets Drain read
    // until nothing more comes.
    EXPECT_TRUE(connection.Send(Get("/api/v1/files/1/file", "Range: bytes=1000-\r\nConnection: close\r\n")));
    // The change must not happen before the file is open, or the server would simply serve the new
    // version.
    EXPECT_TRUE(ServerOpened(dir_.path() / "big.bin"));
    // Time to fill the socket buffers: the server then waits inside the range, far from its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    change();
    std::string kept;
    // Room for the whole file plus 4096 bytes of head, so nothing of the body is dropped.
    connection.Drain(kept, kSize + 4096, std::chrono::seconds(30));
    Received received;
    const auto end = kept.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) return received;
    const std::string head = kept.substr(0, end);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 206"));
    const auto length = head.find("Content-Length: ");
    EXPECT_NE(length, std::string::npos);
    // 16 is the length of "Content-Length: "; stoull then stops at the line break behind the
    // digits.
    if (length != std::string::npos) received.declared = std::stoull(head.substr(length + 16));
    received.body = kept.substr(end + 4);
    return received;
  }

  // The service runs in this process: its open descriptors show when it has begun to serve `path`.
  static bool ServerOpened(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Descriptors can close while the directory is being read. With an error code, read_symlink
      // then returns an empty path, which does not match, where it would otherwise throw.
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored))
        if (fs::read_symlink(entry.path(), ignored) == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Compares all bytes with the first, so the body must not be empty.
  static bool Uniform(const std::string& body) { return body.find_first_not_of(body.front()) == std::string::npos; }

  TempDir dir_;
};

TEST_F(RawRouteChange, RewrittenInPlaceIsCutShort) {
  const Received received = ReadWhile([&] {
    // Opened without O_TRUNC: the same file is overwritten and keeps its size, so the change
    // cannot be noticed from the length.
    const int fd = ::open((dir_.path() / "big.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other(kSize, 'B');
    ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    ::close(fd);
  });
  // The head went out before the change, so it still promises 33554432 - 1000 = 33553432 bytes.
  EXPECT_EQ(received.declared, kSize - 1000);
  // Stops here if nothing arrived, since Uniform reads the first byte.
  ASSERT_FALSE(received.body.empty());
  EXPECT_LT(received.body.size(), received.declared);
  if (received.body.size() == received.declared) {
    EXPECT_TRUE(Uniform(received.body)) << "complete and mixed";
  }
}

TEST_F(RawRouteChange, ReplacedByRenameServesTheOpenVersionWhole) {
  const Received received = ReadWhile([&] {
    // The new version is written under another name first. The rename then points big.bin at it,
    // while the descriptor the server holds still refers to the old file, which lives on until it
    // is closed.
    dir_.Write("big.new", std::string(kSize, 'B'));
    fs::rename(dir_.path() / "big.new", dir_.path() / "big.bin");
  });
  EXPECT_EQ(received.declared, kSize - 1000);
  EXPECT_EQ(received.body.size(), received.declared);
  EXPECT_TRUE(Uniform(received.body));
  // Uniform alone would also accept a body made of 'B' only; this pins it to the version that was
  // open.
  EXPECT_EQ(received.body.front(), 'A');
}

TEST_F(RawRoute, RefusedMethodsAndFailuresCarryTheSandboxPolicy) {
  TempDir dir;
  dir.Write("page.html", "<html><script>alert(document.cookie)</script></html>");
  Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + dir.Root() +
      "'); INSERT INTO files (id, storage_id, relative_path) VALUES (1, 1, 'page.html');");
  // "get" is among the refused ones because method names are case-sensitive.
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS", "get", "BREW"}) {
    SCOPED_TRACE(method);
    const Reply reply = Send(method, "/api/v1/files/1/file", "<html><script>alert(1)</script></html>");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.Header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  }
  // A database that fails answers 500, still as stored content.
  Sql("DROP TABLE files;");
  // The table is gone at this point, so the lookup fails in the database. This has to stay the
  // last step, as later requests for files would fail too.
  const Reply failed = Send("GET", "/api/v1/files/1/file");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(failed.Header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace velk::testing
