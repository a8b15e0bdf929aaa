// The media routes against the private database, with a decoder double: facts gathered after creates, changes and
// scans; the media object; thumbnails served from the cache like static files; eviction; the listing's
// include=media; the warm of a storage.

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "media/media_row.hpp"
#include "platform/json/writer.hpp"
#include "tests/integration/service_fixture.hpp"
#include "tests/support/fake_decoder.hpp"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the media routes on files in temporary directories and checks replies, metrics, the cache
// directory and the decoder double's call counts. A test calls StartMedia first, which starts the
// service and adds storage 1; Create then posts a record whose facts are gathered in the
// background, so tests poll with WaitFor before they read them. The double's output follows the
// file's bytes: the width is their number, and a thumbnail reads as format, size and content, as
// in webp:256:pixels. A reply therefore shows which bytes it was made from. Hold and Release keep
// a decode open while other requests arrive.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's inside this buffer, so the string must be writable.
    std::string pattern = (fs::temp_directory_path() / "velk-media-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Ends with a slash, which the storage rows are given and which appending a name such as
  // "thumbs" relies on.
  std::string Root() const { return path_.string() + "/"; }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  // Makes missing parent directories, so names like sub/three.jpg work. An existing file is
  // truncated and rewritten in place, keeping its inode. The stream is a temporary that closes at
  // the end of the statement, so the bytes are written before the next request goes out.
  void Write(const std::string& name, std::string_view bytes) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Lists the top level only, without descending. A directory that does not exist gives an empty
  // set.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    if (!fs::exists(path_)) return names;
    for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

// Polls `done` for up to ten seconds.
bool WaitFor(const std::function<bool()>& done) {
  // 1000 pauses of 10 ms make the ten seconds; the time spent in `done` is added to that, so a
  // slow request stretches the limit.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The Version and ModifiedAt text the service gives the file at `path` now.
std::string VersionOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Uses the service's own function, so comparisons show that it looked at the file as it is now,
  // not that the formula is right. The time goes in as nanoseconds: 5 s and 250 ns become
  // 5000000250.
  return media::VersionOf(st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

std::string ModifiedAtOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::string text;
  // Dividing and multiplying by 1000 drops what lies below a microsecond: 123456789 ns become
  // 123456000. The text comes with its JSON quotes, since the expected bodies put none around it.
  json::AppendTime(
      text, time::Time::LocalFromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec / 1000 * 1000)));
  return text;
}

// Must match the api_token set in StartMedia. It ends with its own line break, so further header
// lines can be appended to it.
constexpr std::string_view kToken = "Authorization: Bearer s3cret\r\n";

class MediaRoutes : public ServiceFixture {
 protected:
  // Left empty because the tests need different settings; no request or Sql call may come before
  // StartMedia.
  void SetUp() override {}

  // The service with the cache (unless `cache` is false) and the decoder double (unless `decoder` is false).
  void StartMedia(bool cache = true, bool decoder = true, std::uint64_t max_mb = 1024) {
    app::Settings settings;
    // With the directory left unset, thumbnails are off. The cache gets a subdirectory, so what
    // the service writes is listed under "thumbs".
    if (cache) settings.cache_dir = cache_.Root() + "thumbs";
    settings.cache_max_mb = max_mb;
    settings.storage_roots = files_.Root();
    settings.api_token = "s3cret";
    // Has to be set before Start, which is not passed the decoder.
    decoder_ = decoder ? &fake_ : nullptr;
    Start(settings);
    // Inserted by SQL to fix the ID at 1, which Create's body names.
    Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '" + files_.Root() + "')");
  }

  // A record made through the API, so that its facts are gathered; its ID.
  std::string Create(const std::string& path, int type = 1) {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash. A file need
    // not exist at it: the create succeeds and gathering the facts fails later.
    const Reply reply =
        Send("POST", "/api/v1/files",
             "{\"StorageID\":1,\"RelativePath\":\"" + path + "\",\"FileType\":" + std::to_string(type) + "}",
             std::string(kToken) + "Content-Type: application/json\r\n");
    // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a function that
    // returns a value.
    EXPECT_EQ(reply.status, 201) << reply.body;
    const std::string location = reply.Header("Location");
    // Takes what follows the last slash: /api/v1/files/7 gives 7. With no Location header, npos +
    // 1 wraps to 0 and the result is empty.
    return location.substr(location.rfind('/') + 1);
  }

  std::string Media(const std::string& id) { return Send("GET", "/api/v1/files/" + id + "/media").body; }

  bool Settled() {
    // Without a gatherer nothing can be pending, so that counts as settled.
    media::Gatherer* facts = service_->Media()->Facts();
    return facts == nullptr || facts->Pending() == 0;
  }

  Reply Thumbnail(const std::string& id, std::string_view query = "size=256", std::string_view headers = "") {
    return Send("GET", "/api/v1/files/" + id + "/thumbnail?" + std::string(query), "", headers);
  }

  // gtest builds a new fixture object for each test, so directories, records of calls and padding
  // start afresh.
  TempDir files_;
  TempDir cache_;
  FakeDecoder fake_;
};

TEST_F(MediaRoutes, FactsAreGatheredOnceAndShownInTheListingStyle) {
  StartMedia();
  files_.Write("a.jpg", "pixels");
  const std::string id = Create("a.jpg");
  ASSERT_TRUE(WaitFor([&] { return Media(id).find("\"ready\"") != std::string::npos; })) << Media(id);
  const std::string path = files_.Path("a.jpg");
  // Comparing the whole body also fixes the order of the members, the indent and the nulls. The
  // quotes in CameraMake check the escaping.
  EXPECT_EQ(Media(id), "{\n \"Status\": \"ready\",\n \"Reason\": null,\n \"Version\": \"" + VersionOf(path) +
                           "\",\n \"Size\": 6,\n \"ModifiedAt\": " + ModifiedAtOf(path) +
                           ",\n \"Width\": 6,\n \"Height\": 480,\n \"Orientation\": 6,\n \"DurationMs\": null,\n"
                           " \"VideoCodec\": null,\n \"AudioCodec\": null,\n \"FrameRate\": 29.97,\n"
                           " \"BitRate\": null,\n \"TakenAt\": \"2024-05-01T10:00:00+02:00\",\n"
                           " \"CameraMake\": \"Fake \\\"Cam\\\"\",\n \"CameraModel\": null,\n \"Title\": null,\n"
                           " \"Artist\": null,\n \"Album\": null,\n \"Track\": null\n}\n");
  // Later checks compare with this count, so they do not depend on how many reads the first
  // gathering took.
  const int reads = fake_.facts_calls;

  // A change of the record that leaves the file as it was reads nothing again.
  EXPECT_EQ(Send("PATCH", "/api/v1/files/" + id, "{\"FileType\":2}", kToken).status, 200);
  // The queue must be empty before the count is compared, or a needless read could still be on its
  // way and go unnoticed.
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  EXPECT_EQ(fake_.facts_calls, reads);

  // New bytes: read again.
  files_.Write("a.jpg", "pixels, more of them");
  EXPECT_EQ(Send("PATCH", "/api/v1/files/" + id, "{\"FileType\":1}", kToken).status, 200);
  // The new content is 20 bytes long, so this width can only come from a fresh read.
  ASSERT_TRUE(WaitFor([&] { return Media(id).find("\"Width\": 20,") != std::string::npos; })) << Media(id);
  EXPECT_THAT(Media(id), HasSubstr("\"Version\": \"" + VersionOf(path) + "\""));
  EXPECT_EQ(fake_.facts_calls, reads + 1);
}

// The gatherer's threads end once idle; a record that arrives afterwards starts one again.
TEST_F(MediaRoutes, FactsAreGatheredAfterTheGatherersThreadsHaveEnded) {
  StartMedia();
  files_.Write("a.jpg", "pixels");
  const std::string first = Create("a.jpg");
  ASSERT_TRUE(WaitFor([&] { return Media(first).find("\"ready\"") != std::string::npos; })) << Media(first);
  media::Gatherer* facts = service_->Media()->Facts();
  // Allows three times the linger, so a slow machine does not fail the test while the threads are
  // still ending.
  const auto deadline = std::chrono::steady_clock::now() + media::Gatherer::kLinger * 3;
  while (facts->Threads() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(facts->Threads(), 0u);
  // A new record with a file of its own cannot be answered from facts already stored, so a thread
  // has to run again for it.
  files_.Write("b.jpg", "more pixels");
  const std::string second = Create("b.jpg");
  ASSERT_TRUE(WaitFor([&] { return Media(second).find("\"ready\"") != std::string::npos; })) << Media(second);
}

TEST_F(MediaRoutes, AFailureIsStoredWithItsReasonAndNotRetriedUntilTheFileChanges) {
  StartMedia();
  struct Case {
    const char* name;
    const char* content;
    const char* reason;
  };
  // The double chooses its failure by the content of the file; the name only labels the case.
  for (const Case& c : {Case{"unreadable.jpg", "unreadable bytes", "truncated JPEG: premature end of data"},
                        Case{"crash.jpg", "crash now", "the decoder worker crashed (signal 11)"},
                        Case{"notes.jpg", "unsupported", "no decoder reads text files"}}) {
    SCOPED_TRACE(c.name);
    files_.Write(c.name, c.content);
    const std::string id = Create(c.name);
    ASSERT_TRUE(WaitFor([&] { return Media(id).find("\"failed\"") != std::string::npos; })) << Media(id);
    EXPECT_THAT(Media(id), HasSubstr("\"Reason\": \"" + std::string(c.reason) + "\","));
    const int reads = fake_.facts_calls;
    // The type stays 1 and the file is untouched, so the stored failure still stands for this
    // version and no read may follow.
    EXPECT_EQ(Send("PATCH", "/api/v1/files/" + id, "{\"FileType\":1}", kToken).status, 200);
    ASSERT_TRUE(WaitFor([&] { return Settled(); }));
    EXPECT_EQ(fake_.facts_calls, reads);
  }
  // A file that is gone fails with the open's reason.
  const std::string gone = Create("gone.jpg");
  ASSERT_TRUE(WaitFor([&] { return Media(gone).find("\"failed\"") != std::string::npos; }));
  EXPECT_THAT(Media(gone), HasSubstr("no such file or directory"));
  // One of the cases crashes the worker, and it was also patched afterwards. A total of 1 shows
  // again that the patch caused no second try.
  EXPECT_THAT(Send("GET", "/api/v1/metrics", "", kToken).body,
              HasSubstr("velk_media_worker_failures_total{kind=\"crashed\"} 1"));
}

TEST_F(MediaRoutes, AScanGathersTheFactsOfWhatItAdds) {
  StartMedia();
  // The file in sub/ checks that the scan descends into directories.
  for (const char* name : {"one.jpg", "two.jpg", "sub/three.jpg"}) files_.Write(name, name);
  // The seeded storage has the same root. It is removed so that this root can be registered
  // through the route, whose Location header then gives the path to scan.
  Sql("DELETE FROM storages");
  const Reply storage = Send("POST", "/api/v1/storages", "{\"AbsolutePath\":\"" + files_.Root() + "\"}", kToken);
  ASSERT_EQ(storage.status, 201) << storage.body;
  const std::string location = storage.Header("Location");
  const Reply scan = Send("POST", location + "/scan", "", kToken);
  ASSERT_EQ(scan.status, 200) << scan.body;
  ASSERT_TRUE(WaitFor([&] {
    const std::string listing = Send("GET", "/api/v1/files?include=media").body;
    // Counts the ready records by stepping one character past each hit, so three records give 3.
    // Pending or failed ones do not match.
    std::size_t ready = 0;
    for (auto at = listing.find("\"Status\": \"ready\""); at != std::string::npos;
         at = listing.find("\"Status\": \"ready\"", at + 1))
      ++ready;
    return ready == 3;
  })) << Send("GET", "/api/v1/files?include=media").body;
}

TEST_F(MediaRoutes, MissingDeletedAndOutsideRecordsAreRefused) {
  // Without a decoder nothing gathers facts, so record 1 keeps having no media row for the check
  // further down.
  StartMedia(true, false);
  files_.Write("a.jpg", "pixels");
  // Written by SQL, so that a path leading out of the root is stored whatever the create route
  // thinks of it.
  Sql("INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (1, 1, 'a.jpg', 1), "
      "(2, 1, '../escape.jpg', 1), (3, 1, 'b.jpg', 1)");
  // Record 3 existed and was deleted; below it must answer just like 99, which was not there at
  // all.
  EXPECT_EQ(Send("DELETE", "/api/v1/files/3", "", kToken).status, 204);
  struct Case {
    std::string target;
    int status;
    std::string says;
  };
  // Both routes go through the same four records. For the ID x only the status is checked, since
  // an empty text is found in any body.
  for (const std::string route : {"media", "thumbnail?size=256"}) {
    for (const Case& c :
         {Case{"/api/v1/files/99/", 404, "record not found"}, Case{"/api/v1/files/3/", 404, "record not found"},
          Case{"/api/v1/files/x/", 404, ""}, Case{"/api/v1/files/2/", 403, "path leaves its storage root"}}) {
      SCOPED_TRACE(c.target + route);
      const Reply reply = Send("GET", c.target + route);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr(c.says));
    }
  }
  // No row yet: pending, nothing known.
  EXPECT_EQ(Media("1"),
            "{\n \"Status\": \"pending\",\n \"Reason\": null,\n \"Version\": null,\n \"Size\": null,\n"
            " \"ModifiedAt\": null,\n \"Width\": null,\n \"Height\": null,\n \"Orientation\": null,\n"
            " \"DurationMs\": null,\n \"VideoCodec\": null,\n \"AudioCodec\": null,\n \"FrameRate\": null,\n"
            " \"BitRate\": null,\n \"TakenAt\": null,\n \"CameraMake\": null,\n \"CameraModel\": null,\n"
            " \"Title\": null,\n \"Artist\": null,\n \"Album\": null,\n \"Track\": null\n}\n");
  // Without a decoder no thumbnail can be made.
  const Reply unavailable = Thumbnail("1");
  // The file exists and a cache directory is set, so the lack of a decoder is what remains. The
  // message differs from the one given when no cache is configured.
  EXPECT_EQ(unavailable.status, 404);
  EXPECT_THAT(unavailable.body, HasSubstr("thumbnails are not available"));
}

TEST_F(MediaRoutes, ThumbnailsAreOffWithoutACacheDirectory) {
  StartMedia(false, true);
  files_.Write("a.jpg", "pixels");
  const std::string id = Create("a.jpg");
  const Reply reply = Thumbnail(id);
  EXPECT_EQ(reply.status, 404);
  EXPECT_THAT(reply.body, HasSubstr("thumbnails are not configured"));
  // Storage 1 exists and the token is right, so this 404 comes from the missing cache directory.
  EXPECT_EQ(Send("POST", "/api/v1/storages/1/thumbnails", "", kToken).status, 404);
}

TEST_F(MediaRoutes, OnlyTheAllowedSizesAreMade) {
  StartMedia();
  files_.Write("a.jpg", "pixels");
  const std::string id = Create("a.jpg");
  // 256x catches a parser that stops at the first character that is no digit, and -256 one that
  // drops the sign. A version without a size is refused too.
  for (const char* query : {"", "size=", "size=100", "size=abc", "size=256x", "size=-256", "size=2048", "v=1"}) {
    SCOPED_TRACE(query);
    const Reply reply = Thumbnail(id, query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.body, HasSubstr("128, 256, 512, 1024"));
  }
  for (const char* size : {"128", "256", "512", "1024"}) {
    const Reply reply = Thumbnail(id, std::string("size=") + size);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string("webp:") + size + ":pixels");
  }
}

TEST_F(MediaRoutes, AThumbnailIsServedLikeAStaticFile) {
  StartMedia();
  files_.Write("a.jpg", "pixels");
  const std::string id = Create("a.jpg");
  const Reply first = Thumbnail(id);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "webp:256:pixels");
  EXPECT_EQ(first.Header("Content-Type"), "image/webp");
  EXPECT_EQ(first.Header("Vary"), "Accept");
  EXPECT_EQ(first.Header("Cache-Control"), "no-cache");
  // Kept for the conditional requests in the table below, which have to be answered with 304 for
  // these same values.
  const std::string etag = first.Header("ETag");
  const std::string modified = first.Header("Last-Modified");
  // Starting with the quote rules out a weak tag, which would begin with W/.
  ASSERT_THAT(etag, StartsWith("\""));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(fake_.thumbnail_calls, 1);

  const std::string version = VersionOf(files_.Path("a.jpg"));
  struct Case {
    std::string name;
    std::string query;
    std::string headers;
    int status;
    std::string body;
    std::string cache_control;
    // Defaults, so that a row names the type and method only where they differ.
    std::string content_type = "image/webp";
    std::string method = "GET";
  };
  // The first reply is already cached when these run. A `v` that names the current version may be
  // kept for a year, 365 days of 86400 s being 31536000. With another version, or none, the client
  // has to ask again, so an outdated link does not pin a picture.
  const std::vector<Case> cases = {
      {"again, from the cache", "size=256", "", 200, "webp:256:pixels", "no-cache"},
      {"current version", "size=256&v=" + version, "", 200, "webp:256:pixels", "private, max-age=31536000, immutable"},
      {"another version", "size=256&v=0000000000000000", "", 200, "webp:256:pixels", "no-cache"},
      {"If-None-Match", "size=256", "If-None-Match: " + etag + "\r\n", 304, "", "no-cache"},
      {"If-None-Match differs", "size=256", "If-None-Match: \"x\"\r\n", 200, "webp:256:pixels", "no-cache"},
      {"If-Modified-Since", "size=256", "If-Modified-Since: " + modified + "\r\n", 304, "", "no-cache"},
      {"WebP refused", "size=256", "Accept: image/webp;q=0, */*\r\n", 200, "jpeg:256:pixels", "no-cache", "image/jpeg"},
      {"JPEG only", "size=256", "Accept: image/jpeg\r\n", 200, "jpeg:256:pixels", "no-cache", "image/jpeg"},
      {"HEAD", "size=256", "", 200, "", "no-cache", "image/webp", "HEAD"},
      {"HEAD, If-None-Match", "size=256", "If-None-Match: " + etag + "\r\n", 304, "", "no-cache", "image/webp", "HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool head = c.method == "HEAD";
    // A HEAD reply states a length but carries no body, so Request is told which kind it is
    // reading.
    auto reply = Request(
        c.method + " /api/v1/files/" + id + "/thumbnail?" + c.query + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n",
        head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Cache-Control"), c.cache_control);
    EXPECT_EQ(reply->Header("Vary"), "Accept");
    if (c.status == 200) {
      EXPECT_EQ(reply->Header("Content-Type"), c.content_type);
    }
    // The JPEG is another representation of the same file, so it is not held to the WebP's tag.
    if (c.status == 200 && c.content_type == "image/webp") {
      EXPECT_EQ(reply->Header("ETag"), etag);
    }
    if (head && c.status == 200) {
      // The length is that of the body a GET would get: webp:256:pixels has 15 characters.
      EXPECT_EQ(reply->Header("Content-Length"), "15");
    }
  }
  // Made twice in all: the WebP once, the JPEG once.
  EXPECT_EQ(fake_.thumbnail_calls, 2);
  // Eleven requests in all, of which two had to make something: the first WebP and the first JPEG.
  const std::string metrics = Send("GET", "/api/v1/metrics", "", kToken).body;
  EXPECT_THAT(metrics, HasSubstr("velk_thumbnails_made_total 2"));
  EXPECT_THAT(metrics, HasSubstr("velk_thumbnail_cache_misses_total 2"));
}

TEST_F(MediaRoutes, WhatHasNoThumbnailSaysWhy) {
  StartMedia();
  struct Case {
    const char* name;
    const char* content;
    int status;
    const char* says;
  };
  // What cannot be decoded answers 404, while a crashed worker answers 422.
  for (const Case& c : {Case{"bad.jpg", "unreadable bytes", 404, "truncated JPEG: premature end of data"},
                        Case{"notes.txt", "unsupported", 404, "no decoder reads text files"},
                        Case{"crash.jpg", "crash now", 422, "the decoder worker crashed (signal 11)"}}) {
    SCOPED_TRACE(c.name);
    files_.Write(c.name, c.content);
    const std::string id = Create(c.name);
    // Once settled, the failure is stored, so the thumbnail is asked for with the facts already
    // known. The check after the table covers the case without them.
    ASSERT_TRUE(WaitFor([&] { return Settled(); }));
    const Reply reply = Thumbnail(id);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.says));
    EXPECT_THAT(reply.body, StartsWith("{\"status\":\"no thumbnail: "));
  }
  // A worker that failed on the thumbnail marks the record failed for that version of its file.
  Sql("DELETE FROM file_media");
  // ID 3 is crash.jpg, the third record made. With its media row deleted, the thumbnail's own
  // attempt has to crash and store the failure.
  const Reply again = Thumbnail("3");
  EXPECT_EQ(again.status, 422);
  EXPECT_THAT(Media("3"),
              HasSubstr("\"Status\": \"failed\",\n \"Reason\": \"the decoder worker crashed (signal 11)\""));
  EXPECT_THAT(Media("3"), HasSubstr("\"Version\": \"" + VersionOf(files_.Path("crash.jpg")) + "\""));

  // A file removed after it was listed.
  files_.Write("fleeting.jpg", "pixels");
  const std::string fleeting = Create("fleeting.jpg");
  // There is no wait before the removal, so the answer must be the same whether or not the facts
  // were gathered in time.
  fs::remove(files_.Path("fleeting.jpg"));
  const Reply removed = Thumbnail(fleeting);
  EXPECT_EQ(removed.status, 404);
  EXPECT_THAT(removed.body, HasSubstr("no such file or directory"));

  // A FIFO is refused as the raw route refuses it, and nothing of it is read.
  ASSERT_EQ(::mkfifo(files_.Path("pipe.jpg").c_str(), 0600), 0);
  const std::string pipe = Create("pipe.jpg");
  const Reply fifo = Thumbnail(pipe);
  EXPECT_EQ(fifo.status, 403);
  EXPECT_THAT(fifo.body, HasSubstr("not a regular file"));
  // Its facts say so; the media route refuses only what lies outside the roots.
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  const Reply facts = Send("GET", "/api/v1/files/" + pipe + "/media");
  EXPECT_EQ(facts.status, 200);
  EXPECT_THAT(facts.body, HasSubstr("\"Reason\": \"not a regular file: pipe.jpg: it is a FIFO\""));
}

TEST_F(MediaRoutes, AChangedFileGetsANewThumbnail) {
  StartMedia();
  files_.Write("a.jpg", "before");
  const std::string id = Create("a.jpg");
  const Reply before = Thumbnail(id);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "webp:256:before");
  // Only the file changes and the API is not told, so the route has to notice by looking at the
  // file when it is asked.
  files_.Write("a.jpg", "after, and longer");
  const Reply after = Thumbnail(id);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "webp:256:after, and longer");
  EXPECT_NE(after.Header("ETag"), before.Header("ETag"));
  // The old thumbnail still stands beside the new one until eviction takes it.
  EXPECT_EQ(cache_.Names().size(), 1u);
  // The cache directory itself holds just "thumbs"; the two thumbnails, one for each version of
  // the file, lie inside it.
  std::set<std::string> thumbs;
  for (const auto& entry : fs::directory_iterator(cache_.Root() + "thumbs")) thumbs.insert(entry.path().string());
  EXPECT_EQ(thumbs.size(), 2u);
}

TEST_F(MediaRoutes, AThumbnailOfAFileThatChangedWhileItWasMadeIsNotKept) {
  StartMedia();
  files_.Write("a.jpg", "before");
  const std::string id = Create("a.jpg");
  // Gathering ends before the double is held, so the decode waited for below belongs to the
  // thumbnail request.
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  fake_.Hold();
  std::optional<Reply> during;
  // Runs on its own thread, because the request does not return until Release.
  std::thread client([&] { during = GetPath("/api/v1/files/" + id + "/thumbnail?size=256"); });
  // By now the request has begun with the old file. Rewriting it sooner could let the request
  // start from the new version, and there would be no change to detect.
  ASSERT_TRUE(fake_.WaitEntered(1));
  files_.Write("a.jpg", "after, and longer");
  fake_.Release();
  client.join();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  EXPECT_EQ(during->body, "webp:256:after, and longer");
  // Named after the file as it was when the request began, it would be the wrong picture under that name.
  EXPECT_TRUE(fs::is_empty(cache_.Root() + "thumbs"));
  // Nothing was kept, so this request makes a second thumbnail. The one after it comes from the
  // cache and the count stays at 2.
  const Reply next = Thumbnail(id);
  EXPECT_EQ(next.body, "webp:256:after, and longer");
  EXPECT_EQ(fake_.thumbnail_calls, 2);
  EXPECT_EQ(Thumbnail(id).body, "webp:256:after, and longer");
  EXPECT_EQ(fake_.thumbnail_calls, 2);
}

TEST_F(MediaRoutes, ConcurrentRequestsWaitForTheOneThumbnailBeingMade) {
  StartMedia();
  files_.Write("a.jpg", "pixels");
  const std::string id = Create("a.jpg");
  // Keeps the first decode from finishing before the other requests arrive.
  fake_.Hold();
  // Sized before the threads start: each holds a reference to its slot, and growing the vector
  // would leave those dangling.
  std::vector<std::optional<Reply>> replies(4);
  std::vector<std::thread> clients;
  for (auto& reply : replies)
    clients.emplace_back([&, this] { reply = GetPath("/api/v1/files/" + id + "/thumbnail?size=512"); });
  ASSERT_TRUE(fake_.WaitEntered(1));
  // The others are in; only one is making. Meanwhile the service answers other requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Send("GET", "/api/v1/files/" + id).status, 200);
  fake_.Release();
  for (std::thread& t : clients) t.join();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "webp:512:pixels");
  }
  // Four replies from one decode: those that waited shared its result.
  EXPECT_EQ(fake_.thumbnail_calls, 1);
}

TEST_F(MediaRoutes, TheCacheStaysWithinItsBoundThroughTheRoute) {
  StartMedia(true, true, 1);
  // 409600 bytes of padding each: two thumbnails take about 819200 bytes and fit in 1 MB
  // (1048576), while a third would bring the sum to about 1228800, so one has to go.
  fake_.padding = 400 * 1024;
  std::vector<std::string> ids;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    files_.Write(name, name);
    ids.push_back(Create(name));
  }
  // Asked for in this order, which makes a.jpg the least recently used when c.jpg needs room.
  for (const std::string& id : ids) ASSERT_EQ(Thumbnail(id).status, 200);
  EXPECT_EQ(fake_.thumbnail_calls, 3);
  std::size_t held = 0;
  for (const auto& entry : fs::directory_iterator(cache_.Root() + "thumbs")) {
    ++held;
    EXPECT_LT(entry.file_size(), 1u << 20);
  }
  EXPECT_EQ(held, 2u);
  // The least recently used (the first) went: it is made again; the last is still there.
  ASSERT_EQ(Thumbnail(ids[2]).status, 200);
  EXPECT_EQ(fake_.thumbnail_calls, 3);
  const Reply again = Thumbnail(ids[0]);
  ASSERT_EQ(again.status, 200);
  // webp:256:a.jpg has 14 characters; the 15th is the first byte of the padding.
  EXPECT_EQ(again.body.substr(0, 15), "webp:256:a.jpg.");
  EXPECT_EQ(fake_.thumbnail_calls, 4);
  // Each thumbnail is 14 bytes of text and 409600 of padding, 409614 together; two of them make
  // 819228. The bound therefore still holds after a.jpg was made again.
  EXPECT_THAT(Send("GET", "/api/v1/metrics", "", kToken).body, HasSubstr("velk_thumbnail_cache_bytes 819228"));
}

TEST_F(MediaRoutes, TheListingAddsMediaOnlyWhenAsked) {
  // Without a decoder the inserted row stays as written, though no such file exists.
  StartMedia(true, false);
  Sql("INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (1, 1, 'a.jpg', 1), (2, 1, 'b.txt', 0); "
      "INSERT INTO file_media (file_id, status, version, size, modified_at, width, height, frame_rate, title) "
      "VALUES (1, 'ready', 'abcdef0123456789', 5, '2024-01-02 03:04:05.5', 640, 480, 25, 'Ünïcode')");
  const std::string plain = Send("GET", "/api/v1/files").body;
  const Reply with = Send("GET", "/api/v1/files?include=media");
  ASSERT_EQ(with.status, 200);
  // One level deeper than the media route's own object, hence the wider indent. The stored time is
  // read as local time, so +01:00 needs a zone one hour ahead of UTC in January. A whole frame
  // rate is written without decimals.
  const std::string media_one =
      ",\n  \"Media\": {\n   \"Status\": \"ready\",\n   \"Reason\": null,\n   \"Version\": \"abcdef0123456789\",\n"
      "   \"Size\": 5,\n   \"ModifiedAt\": \"2024-01-02T03:04:05.5+01:00\",\n   \"Width\": 640,\n   \"Height\": 480,\n"
      "   \"Orientation\": null,\n   \"DurationMs\": null,\n   \"VideoCodec\": null,\n   \"AudioCodec\": null,\n"
      "   \"FrameRate\": 25,\n   \"BitRate\": null,\n   \"TakenAt\": null,\n   \"CameraMake\": null,\n"
      "   \"CameraModel\": null,\n   \"Title\": \"Ünïcode\",\n   \"Artist\": null,\n   \"Album\": null,\n"
      "   \"Track\": null\n  }";
  // Record 2 has no media row, and the listing shows that as null, where the media route would
  // answer with a pending object.
  const std::string media_two = ",\n  \"Media\": null";
  // Each record's members end with "\n }": the media member comes right before.
  std::string expected = plain;
  // Finds a brace indented by exactly one space. The media object closes with two spaces before
  // its brace, so it is not mistaken for the end of a record.
  const auto first_end = expected.find("\n }");
  ASSERT_NE(first_end, std::string::npos);
  expected.insert(first_end, media_one);
  // The first record's end has moved by the length of the inserted text. Adding 3, the length of
  // the searched text, steps over it to the second record.
  const auto second_end = expected.find("\n }", first_end + media_one.size() + 3);
  ASSERT_NE(second_end, std::string::npos);
  expected.insert(second_end, media_two);
  EXPECT_EQ(with.body, expected);

  // Paged: the next page's link keeps asking for it.
  const Reply page = Send("GET", "/api/v1/files?limit=1&include=media");
  // The page ended with record 1, so the next one starts after ID 1, and include is carried along.
  EXPECT_EQ(page.Header("Link"), "</api/v1/files?limit=1&after=1&include=media>; rel=\"next\"");
  EXPECT_THAT(page.body, HasSubstr("\"Media\": {"));
  EXPECT_THAT(Send("GET", "/api/v1/files?limit=1&after=1&include=media").body, HasSubstr(media_two + "\n }"));
  // Another value of include is accepted and leaves the listing as it was.
  EXPECT_EQ(Send("GET", "/api/v1/files?include=storage").body, plain);
}

TEST_F(MediaRoutes, AWarmMakesTheThumbnailsOfAStoragesImagesAndVideos) {
  StartMedia();
  files_.Write("a.jpg", "pixels");
  files_.Write("v.webm", "frames");
  files_.Write("t.txt", "words");
  Create("a.jpg", 1);
  Create("v.webm", 2);
  Create("t.txt", 0);
  // Facts are gathered first, so that what the held double sees next comes from the warm.
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  EXPECT_EQ(Send("POST", "/api/v1/storages/1/thumbnails").status, 401);
  EXPECT_EQ(Send("POST", "/api/v1/storages/9/thumbnails", "", kToken).status, 404);
  // Held before the warm starts, so that it is surely still running when the second one is asked
  // for.
  fake_.Hold();
  const Reply started = Send("POST", "/api/v1/storages/1/thumbnails", "", kToken);
  // The decoder is held, so this reply has come before any thumbnail was made: the route starts
  // the work and does not wait for it.
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "{\n \"StorageID\": 1,\n \"Sizes\": [\n  256,\n  512\n ],\n \"Status\": \"started\"\n}\n");
  ASSERT_TRUE(fake_.WaitEntered(1));
  const Reply second = Send("POST", "/api/v1/storages/1/thumbnails", "", kToken);
  EXPECT_EQ(second.status, 409);
  EXPECT_THAT(second.body, HasSubstr("being made"));
  fake_.Release();
  ASSERT_TRUE(WaitFor([&] {
    // The total of warms serves as the signal that the work has ended, which the reply could not
    // give.
    return Send("GET", "/api/v1/metrics", "", kToken).body.find("velk_thumbnail_warms_total 1") != std::string::npos;
  }));
  // The image and the video in two sizes each make 4; the text file is passed over.
  EXPECT_EQ(fake_.thumbnail_calls, 4);
  EXPECT_THAT(Send("GET", "/api/v1/metrics", "", kToken).body, HasSubstr("velk_thumbnail_warm_made_total 4"));
  // Warmed: the route finds them made.
  EXPECT_EQ(Thumbnail("1", "size=512").body, "webp:512:pixels");
  // Still 4: the route served a thumbnail the warm had put in the cache.
  EXPECT_EQ(fake_.thumbnail_calls, 4);
  // Once it ended, another warm may start; it finds everything made.
  EXPECT_EQ(Send("POST", "/api/v1/storages/1/thumbnails", "", kToken).status, 202);
  // The second warm counts the same 4 as cached, not as made.
  ASSERT_TRUE(WaitFor([&] {
    return Send("GET", "/api/v1/metrics", "", kToken).body.find("velk_thumbnail_warm_cached_total 4") !=
           std::string::npos;
  }));
}

TEST_F(MediaRoutes, RecordsLeftPendingArePickedUpAtStart) {
  StartMedia(true, false);
  files_.Write("a.jpg", "pixels");
  files_.Write("b.jpg", "more pixels");
  // Two ways of being unfinished: record 1 has a pending row, record 2 has no row at all.
  Sql("INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (1, 1, 'a.jpg', 1), (2, 1, 'b.jpg', 1); "
      "INSERT INTO file_media (file_id, status) VALUES (1, 'pending')");
  EXPECT_THAT(Media("1"), HasSubstr("\"pending\""));
  // Another instance on the same database, now with a decoder: it finds both, the pending row and the record
  // without one.
  app::Settings settings;
  settings.storage_roots = files_.Root();
  // Shares the mapper and the pool of the fixture, so both instances see the same tables. It is a
  // local object and ends before the fixture does.
  auto other = app::Service::Make(settings, &database_->Mapper(), &database_->Pool(), &fake_);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // Media asks the first service, which has no decoder, so the widths can reach it only through
  // the database. They are the lengths of the two files, 6 and 11 bytes.
  ASSERT_TRUE(WaitFor([&] {
    return Media("1").find("\"Width\": 6,") != std::string::npos &&
           Media("2").find("\"Width\": 11,") != std::string::npos;
  })) << Media("1")
      << Media("2");
}

}  // namespace
}  // namespace velk::testing
