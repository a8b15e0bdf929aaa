// The storages API, its root confinement and the directory scan, through HTTP against the real database.

#include "files/storages.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files/sync.hpp"
#include "platform/sql/connection.hpp"
#include "tests/integration/service_fixture.hpp"
#include "tests/support/captured_log.hpp"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kToken = "st0rage-token";

// The text goes into the JSON as it is, so a caller must pass it already escaped: a quote in the
// expected message has to arrive here as a backslash and a quote. The closing newline is part of
// the compared body.
std::string ErrorBody(std::string_view status) { return "{\"status\":\"" + std::string(status) + "\"}\n"; }

// Creates missing parent directories and replaces an existing file. The stream is a temporary, so
// it is flushed and closed before the function returns and a scan started next sees the full
// content.
void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// A temporary directory tree: `root` (the configured storage root, itself reached through a symlink so that
/// resolving is exercised), with `media` inside it and `outside` next to it.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/velk-storages-XXXXXX";
    base_ = ::mkdtemp(pattern);
    fs::create_directories(base_ / "real-root" / "media");
    fs::create_directories(base_ / "outside");
    fs::create_directory_symlink(base_ / "real-root", base_ / "root");
  }
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  fs::path Base() const { return base_; }
  // This path runs through the symlink, while the service stores the real directory. Tests that
  // compare a stored path must therefore pass it through fs::canonical first. Root has no trailing
  // slash, Media has one.
  std::string Root() const { return (base_ / "root").string(); }
  std::string Media() const { return (base_ / "root" / "media").string() + "/"; }

 private:
  fs::path base_;
};

class Storages : public ServiceFixture {
 protected:
  // Deliberately starts nothing: the roots, token and scan limit differ between tests, so each one
  // starts the service through StartWith.
  void SetUp() override {}

  // The default limit lies well above the largest tree built here, 10000 files, so a scan is cut
  // short only where a test passes a smaller value.
  void StartWith(std::string roots, std::optional<std::string> token = std::nullopt, std::size_t scan_max = 100000) {
    app::Settings settings;
    settings.storage_roots = std::move(roots);
    settings.api_token = std::move(token);
    settings.scan_max = scan_max;
    Start(settings);
  }

  // The path is pasted into the JSON unescaped, so it must not hold a quote or a backslash.
  Reply Post(const std::string& path) {
    return Send("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + path + "\"}");
  }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so the directories
  // exist for as long as the service may use them.
  TempTree tree_;
};

// One row of the creation table. The error is the status text in its JSON-escaped form, and stays
// empty for rows that expect 201.
struct PathCase {
  std::string name;
  std::string path;  // "@" stands for the tree's base directory
  int status;
  std::string error;
};

TEST_F(Storages, CreateChecksEveryRule) {
  StartWith(tree_.Root());
  const fs::path base = tree_.Base();
  WriteFile(base / "root" / "plain.txt", "x");
  // By its name this link lies inside the root, but it resolves to the directory next to it. A
  // check on the text of the path alone would let it through.
  fs::create_directory_symlink(base / "outside", base / "real-root" / "escape");
  ::chmod((base / "real-root").c_str(), 0755);
  // The rows run in order against one database. The first creates storage 1, which the last one
  // then collides with, so rows that create something cannot be reordered freely. The second row
  // also shows that a storage may contain another one.
  const std::vector<PathCase> cases = {
      {"valid, trailing slash added", "@/root/media", 201, ""},
      {"the root itself, reached by its real path", "@/real-root/", 201, ""},
      {"relative", "root/media", 400, "invalid AbsolutePath: must be absolute"},
      {"empty", "", 400, "invalid AbsolutePath: must be absolute"},
      {"dot-dot segment", "@/root/media/../media", 400,
       "invalid AbsolutePath: must not have a \\\".\\\" or \\\"..\\\" segment"},
      {"dot segment", "@/root/./media", 400, "invalid AbsolutePath: must not have a \\\".\\\" or \\\"..\\\" segment"},
      {"doubled slash", "@/root//media", 400, "invalid AbsolutePath: must not have a doubled \\\"/\\\""},
      {"missing", "@/root/nothing", 400, "invalid AbsolutePath: must be an existing directory"},
      {"a file", "@/root/plain.txt", 400, "invalid AbsolutePath: must be an existing directory"},
      {"outside every root", "@/outside", 400, "invalid AbsolutePath: must be inside one of the storage roots"},
      {"a symlink inside that leads out", "@/root/escape", 400,
       "invalid AbsolutePath: must be inside one of the storage roots"},
      {"a sibling whose name starts with the root's", "@/real-root-other", 400,
       "invalid AbsolutePath: must be inside one of the storage roots"},
      {"same live path again", "@/root/media/", 409, "AbsolutePath is already storage 1"},
  };
  // It has to exist, or the request would fail earlier with "must be an existing directory". Its
  // path begins with the same characters as the real root, so a plain prefix comparison without
  // the separating slash would wrongly accept it.
  fs::create_directories(base / "real-root-other");
  for (const auto& c : cases) {
    std::string path = c.path;
    // Only a leading "@" is replaced, so the relative and the empty path reach the service exactly
    // as written in the table.
    if (path.starts_with("@")) path = base.string() + path.substr(1);
    const Reply reply = Post(path);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status == 201) {
      const json::value v = json::parse(reply.body);
      const auto id = v.at("ID").to_number<std::uint64_t>();
      EXPECT_EQ(reply.Header("Location"), "/api/v1/storages/" + std::to_string(id)) << c.name;
      // Stored as its real directory: the root is reached through a link.
      EXPECT_EQ(v.at("AbsolutePath").as_string(), fs::canonical(path).string() + "/") << c.name;
    } else {
      EXPECT_EQ(reply.body, ErrorBody(c.error)) << c.name;
    }
  }
}

TEST_F(Storages, BodiesThatAreNotAPath) {
  StartWith(tree_.Root());
  EXPECT_EQ(Send("POST", "/api/v1/storages", "{}").body, ErrorBody("missing AbsolutePath"));
  EXPECT_EQ(Send("POST", "/api/v1/storages", R"({"AbsolutePath": 1})").body,
            ErrorBody("Error decoding JSON: AbsolutePath must be a string"));
  // For malformed JSON and an empty body just the status is checked, which leaves the wording of
  // the parser's message open.
  EXPECT_EQ(Send("POST", "/api/v1/storages", "[").status, 400);
  EXPECT_EQ(Send("POST", "/api/v1/storages", "").status, 400);
}

TEST_F(Storages, WithoutRootsCreatingAndMovingAreRefused) {
  StartWith("");
  // Written by SQL because the API refuses to create a storage without roots. The row gives the
  // PATCH, scan and GET below an existing id 1, so the 403 replies cannot come from a missing
  // record.
  Sql("INSERT INTO storages (created_at, updated_at, absolute_path) VALUES (NOW(), NOW(), '/srv/')");
  const Reply created = Post(tree_.Media());
  EXPECT_EQ(created.status, 403);
  EXPECT_EQ(created.body, ErrorBody("storage roots are not configured"));
  const Reply moved = Send("PATCH", "/api/v1/storages/1", R"({"AbsolutePath": ")" + tree_.Media() + "\"}");
  EXPECT_EQ(moved.status, 403);
  EXPECT_EQ(moved.body, ErrorBody("storage roots are not configured"));
  EXPECT_EQ(Send("POST", "/api/v1/storages/1/scan").status, 403);
  // Reading needs no roots: the record made before them is still served.
  EXPECT_EQ(Send("GET", "/api/v1/storages/1").status, 200);
}

TEST_F(Storages, ReadMoveAndDelete) {
  StartWith(tree_.Root());
  fs::create_directories(tree_.Base() / "root" / "second");
  ASSERT_EQ(Post(tree_.Media()).status, 201);
  ASSERT_EQ(Post(tree_.Root() + "/second").status, 201);
  // Gives storage 1 a file record, which is looked at again after the storage has been deleted.
  Sql("INSERT INTO files (created_at, updated_at, storage_id, relative_path, file_type) VALUES (NOW(), NOW(), 1, "
      "'a.txt', 0)");

  const json::value listed = json::parse(Send("GET", "/api/v1/storages").body);
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.as_array()[0].at("ID").to_number<int>(), 1);
  EXPECT_EQ(listed.as_array()[1].at("ID").to_number<int>(), 2);
  const std::string real_root = fs::canonical(tree_.Root()).string();
  EXPECT_EQ(json::parse(Send("GET", "/api/v1/storages/2").body).at("AbsolutePath").as_string(), real_root + "/second/");

  // Moving onto another live storage's path conflicts; onto its own path, or a free one, succeeds.
  EXPECT_EQ(Send("PATCH", "/api/v1/storages/2", R"({"AbsolutePath": ")" + tree_.Media() + "\"}").status, 409);
  EXPECT_EQ(Send("PATCH", "/api/v1/storages/1", R"({"AbsolutePath": ")" + tree_.Media() + "\"}").status, 200);
  // A PATCH without AbsolutePath changes nothing and succeeds, whereas a POST with the same empty
  // object is an error.
  EXPECT_EQ(Send("PATCH", "/api/v1/storages/1", "{}").status, 200);
  // Storage 2 moves to the root, sent without a trailing slash. The reply must show the resolved
  // path with the slash added.
  const Reply moved = Send("PATCH", "/api/v1/storages/2", R"({"AbsolutePath": ")" + tree_.Root() + "\"}");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(json::parse(moved.body).at("AbsolutePath").as_string(), real_root + "/");

  const Reply deleted = Send("DELETE", "/api/v1/storages/1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // A deleted storage behaves as if it had never existed: reading it and deleting it a second time
  // both give 404.
  EXPECT_EQ(Send("GET", "/api/v1/storages/1").status, 404);
  EXPECT_EQ(Send("DELETE", "/api/v1/storages/1").status, 404);
  EXPECT_EQ(json::parse(Send("GET", "/api/v1/storages").body).as_array().size(), 1u);
  // Its file keeps its row and lists with the empty storage; the path is free again.
  const json::value files = json::parse(Send("GET", "/api/v1/files").body);
  ASSERT_EQ(files.as_array().size(), 1u);
  EXPECT_EQ(files.as_array()[0].at("Storage").at("ID").to_number<int>(), 0);
  EXPECT_EQ(Post(tree_.Media()).status, 201);
}

TEST_F(Storages, NonCanonicalIdsAreNotFound) {
  StartWith(tree_.Root());
  ASSERT_EQ(Post(tree_.Media()).status, 201);
  // An id must be plain decimal digits without sign, leading zero, fraction or blank, and must fit
  // 32 bits: 4294967296 is 2^32, one too many. "1%20" is the digit followed by an encoded space.
  // Several of these would turn into 1 under a lenient parser.
  for (const std::string id : {"0", "01", "+1", "-1", "1.0", "4294967296", "99999999999", "abc", "1%20"}) {
    for (const auto& [method, suffix] : {std::pair{"GET", ""}, std::pair{"DELETE", ""}, std::pair{"POST", "/scan"}}) {
      const Reply reply = Send(method, "/api/v1/storages/" + id + suffix);
      EXPECT_EQ(reply.status, 404) << method << " " << id;
      EXPECT_EQ(reply.body, ErrorBody("record not found")) << method << " " << id;
    }
  }
  // The largest 32-bit value is a well-formed id, so this 404 merely means that no such record
  // exists.
  EXPECT_EQ(Send("GET", "/api/v1/storages/4294967295").status, 404);
  // Storage 1 is still there, so none of the DELETE requests with a spelling such as "01" or "+1"
  // reached it.
  EXPECT_EQ(Send("GET", "/api/v1/storages/1").status, 200);
}

TEST_F(Storages, WritesNeedTheTokenReadsDoNot) {
  StartWith(tree_.Root(), std::string(kToken));
  const std::string bearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  const std::string body = R"({"AbsolutePath": ")" + tree_.Media() + "\"}";
  // The body is the same valid one that succeeds with the token below, so the missing header is
  // the only reason for the refusal.
  const Reply refused = Send("POST", "/api/v1/storages", body);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(Send("POST", "/api/v1/storages", body, bearer).status, 201);
  EXPECT_EQ(Send("GET", "/api/v1/storages").status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/storages/1").status, 200);
  // These run without the token while storage 1 exists. The authorised scan and delete afterwards
  // still find it, which shows that the refused DELETE had no effect.
  for (const auto& [method, target] :
       {std::pair{"PATCH", "/api/v1/storages/1"}, std::pair{"DELETE", "/api/v1/storages/1"},
        std::pair{"POST", "/api/v1/storages/1/scan"}})
    EXPECT_EQ(Send(method, target, "{}").status, 401) << method << " " << target;
  EXPECT_EQ(Send("POST", "/api/v1/storages/1/scan", "", bearer).status, 200);
  EXPECT_EQ(Send("DELETE", "/api/v1/storages/1", "", bearer).status, 204);
}

/// A storage at the tree's media directory, filled with one file of each kind and the cases the walk must skip.
class Scan : public Storages {
 protected:
  // Builds the tree through the real directory rather than the link. Six entries end up
  // catalogued: the picture, the clip, the song, the notes, the empty file and the link to the
  // notes. The expected types are 1 for the PNG, 2 for the MP4, 3 for the MP3 and 0 for the
  // others.
  void Fill() {
    const fs::path media = tree_.Base() / "real-root" / "media";
    WriteFile(media / "photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
    // The length is given because the literal holds zero bytes, at which a string built from a
    // bare pointer would end. The 24 bytes are 4 of size, 8 of "ftypmp42", 4 zeros and 8 of
    // "mp42isom", and 0x18 is that same 24. The literal is split because the "f" of "ftyp" is a
    // hex digit and would otherwise be read as part of the escape.
    WriteFile(media / "clips" / "clip.mp4", std::string("\0\0\0\x18"
                                                        "ftypmp42\0\0\0\0mp42isom",
                                                        24) +
                                                "data");
    WriteFile(media / "music" / "song.mp3", "ID3\x03\x00 tune");
    WriteFile(media / "notes.txt", "plain words");
    WriteFile(media / "empty", "");
    // Names starting with a dot appear in no figure: the expected totals count neither this file
    // nor the .git directory, not even as skipped.
    WriteFile(media / ".hidden", "secret");
    WriteFile(media / ".git" / "config", "hidden directory");
    WriteFile(tree_.Base() / "outside" / "leak.txt", "outside the storage");
    WriteFile(tree_.Base() / "real-root" / "sibling.txt", "in the root, outside the storage");
    fs::create_symlink(tree_.Base() / "outside" / "leak.txt", media / "leak-link");
    fs::create_symlink(tree_.Base() / "real-root" / "sibling.txt", media / "sibling-link");
    fs::create_directory_symlink(tree_.Base() / "outside", media / "outside-dir");
    fs::create_symlink(media / "nothing", media / "dangling");
    fs::create_symlink(media / "notes.txt", media / "notes-link");
    // Points back to the storage's own directory. A walk that followed it without remembering
    // where it had been would go round for ever.
    fs::create_directory_symlink(media, media / "clips" / "loop");
    // An ordinary open of a FIFO for reading blocks until a writer appears, so a scan that treated
    // it like a regular file would hang here.
    ASSERT_EQ(::mkfifo((media / "pipe").c_str(), 0600), 0);
  }

  // A wrong status is recorded without ending the test, and the body is then parsed anyway. If it
  // is an error object, the missing figures make the later comparison fail too.
  json::value ScanOnce() {
    const Reply reply = Send("POST", "/api/v1/storages/1/scan");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }

  // Live records of storage 1, one line each with a tab between path and type. The ordering makes
  // the text comparable whatever order the walk took.
  std::string Files() {
    return Sql(
        "SELECT relative_path, file_type FROM files WHERE storage_id = 1 AND deleted_at IS NULL ORDER BY "
        "relative_path");
  }
};

TEST_F(Scan, CataloguesTheTreeOnceAndKeepsInsideTheStorage) {
  StartWith(tree_.Root());
  Fill();
  ASSERT_EQ(Post(tree_.Media()).status, 201);
  // This record was not made by a scan, so the first scan has to recognise the file by its path
  // and count it as existing instead of adding it again.
  Sql("INSERT INTO files (created_at, updated_at, storage_id, relative_path, file_type) VALUES (NOW(), NOW(), 1, "
      "'notes.txt', 0)");

  CapturedLog log(log::Standard());
  const json::value first = ScanOnce();
  // photo, clip, song, empty and the link to notes are new; notes.txt has its record; skipped: the links that
  // leave the storage (a file outside the root, a file in the root beside the storage, a directory), the
  // dangling link and the FIFO. The link back up to the storage is not walked again.
  EXPECT_EQ(json::serialize(first),
            R"({"added":5,"existing":1,"skipped":5,"truncated":false,"removed":0,"moved":0,"changed":0})");
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("scan of storage 1: added 5, existing 1, skipped 5, truncated false"));
  EXPECT_EQ(Files(),
            "clips/clip.mp4\t2\n"
            "empty\t0\n"
            "music/song.mp3\t3\n"
            "notes-link\t0\n"
            "notes.txt\t0\n"
            "photo.png\t1\n");

  // The 6 existing are the 5 just added plus notes.txt. The same 5 entries are skipped again,
  // since skipping leaves nothing behind that would change the next result.
  const json::value second = ScanOnce();
  EXPECT_EQ(json::serialize(second),
            R"({"added":0,"existing":6,"skipped":5,"truncated":false,"removed":0,"moved":0,"changed":0})");
}

TEST_F(Scan, StopsAtTheLimitAndGoesOnNextTime) {
  // With a limit of 2 the six files of the tree need three scans: 2, 2 and 2.
  StartWith(tree_.Root(), std::nullopt, 2);
  Fill();
  ASSERT_EQ(Post(tree_.Media()).status, 201);
  const json::value first = ScanOnce();
  EXPECT_EQ(first.at("added").to_number<int>(), 2);
  EXPECT_TRUE(first.at("truncated").as_bool());
  EXPECT_EQ(ScanOnce().at("added").to_number<int>(), 2);
  // The limit counts additions, not files looked at: this scan passes the 4 known files and still
  // adds 2. It also ends exactly at the limit, yet is not truncated, because nothing is left to
  // add.
  const json::value last = ScanOnce();
  EXPECT_EQ(last.at("added").to_number<int>(), 2);
  EXPECT_FALSE(last.at("truncated").as_bool());
  EXPECT_EQ(last.at("existing").to_number<int>(), 4);
}

TEST_F(Scan, AStorageMovedOutOfTheRootsIsNotRead) {
  StartWith(tree_.Root());
  Fill();
  // The API would refuse this path, so the row is written directly. The scan must check the
  // storage against the roots again and not rely on the check made at creation.
  Sql("INSERT INTO storages (created_at, updated_at, absolute_path) VALUES (NOW(), NOW(), '" +
      (tree_.Base() / "outside").string() + "/')");
  const Reply reply = Send("POST", "/api/v1/storages/1/scan");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, ErrorBody("invalid AbsolutePath: must be inside one of the storage roots"));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files"), "0\n");
}

/// A transaction of the test's own that holds the write lock on one storage row, so that a scan's first batch
/// waits for it after the walk: the scan is then running for as long as the test wants.
class StorageRowLock {
 public:
  // Opens a connection of its own and takes the row lock in an open transaction. The lock lasts
  // until COMMIT is run or the connection ends, and statements that must change the row while it
  // is held have to go through Run on this same connection.
  StorageRowLock(const std::string& database, std::uint64_t storage) {
    const TestServer& server = TestDatabase();
    sql::Options options{server.host, server.port, server.user, server.password, database};
    if (sql::Connection::Open(options, conn_)) throw std::runtime_error("no connection to the test database");
    Run("START TRANSACTION");
    Run("SELECT id FROM storages WHERE id = " + std::to_string(storage) + " FOR UPDATE");
  }

  // Throws on a failed statement, so a test cannot go on believing it holds or has released a lock
  // when it has not.
  sql::ResultSet Run(const std::string& text) {
    sql::ResultSet out;
    if (const sql::DbError failed = conn_.Query(text, out)) throw std::runtime_error(text + ": failed");
    return out;
  }

  /// Waits (at most 8 s) until `count` statements on `database` are under way, each waiting for this lock (the
  /// test sends nothing else meanwhile); false when they did not. Asked as root, who sees every connection.
  static bool OthersWait(const std::string& database, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < deadline) {
      // Counts statements that mention storages and are executing now. The holder of the lock is
      // idle between its own statements and so is not counted. The poll's own text contains the
      // word as well, which is why its connection is excluded.
      const std::string waiting =
          RunAsRoot("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + database +
                    "' AND COMMAND IN ('Query', 'Execute') AND INFO LIKE '%storages%' AND ID <> CONNECTION_ID()");
      // stoi stops at the first character after the digits, so a line end after the count does no
      // harm.
      if (std::stoi(waiting) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  sql::Connection conn_;
};

/// A storage with enough files for several insert batches.
class ScanWhileBusy : public Scan {
 protected:
  // Five batches at 500 files each, the batch size seen in the stop-flag test, so there is room
  // for something to happen between the first and the last.
  static constexpr int kFiles = 2500;

  void SetUp() override {
    StartWith(tree_.Root());
    const fs::path media = tree_.Base() / "real-root" / "media";
    // Spreads the files evenly over ten directories, 250 in each: file 2499 goes to 9/2499.txt.
    for (int i = 0; i < kFiles; ++i) WriteFile(media / std::to_string(i % 10) / (std::to_string(i) + ".txt"), "x");
    ASSERT_EQ(Post(tree_.Media()).status, 201);
  }

  /// Starts a scan of storage 1 that runs until the test lets go of `lock`; its reply lands in `reply`.
  std::thread StartScan(StorageRowLock& lock, Reply& reply) {
    // The thread writes to the caller's reply, so that object must outlive the thread and may be
    // read only after join.
    std::thread scan([this, &reply] { reply = Send("POST", "/api/v1/storages/1/scan"); });
    // Records the failure instead of throwing or returning early: the running thread still has to
    // reach the caller to be joined, since destroying a joinable std::thread ends the whole
    // process.
    if (!lock.OthersWait(database_name_, 1)) ADD_FAILURE() << "the scan never reached its first batch";
    return scan;
  }
};

TEST_F(ScanWhileBusy, ASecondScanOfTheStorageIsRefusedAndNoFileIsAddedTwice) {
  Reply first;
  // Held in an optional so that the test can end the connection itself, at the point it chooses,
  // and not only at the end of the scope.
  std::optional<StorageRowLock> lock(std::in_place, database_name_, 1);
  std::thread scan = StartScan(*lock, first);
  // Sent while the first scan is held at the row. That a reply comes back at all shows that the
  // refusal does not wait for the first scan or for the row lock.
  const Reply second = Send("POST", "/api/v1/storages/1/scan");
  EXPECT_EQ(second.status, 409);
  // The start time varies, so only its shape is checked: date, time to the second, and an offset
  // or Z. The pattern must match the whole body, including any white space at its end.
  EXPECT_THAT(second.body, ::testing::MatchesRegex(R"re(\{"status":"a scan of storage 1 is running since )re"
                                                   R"re([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})re"
                                                   R"re(([+-][0-9]{2}:[0-9]{2}|Z)"\}\s*)re"));
  // The lock must be released before join. The other way round the scan would wait for the test
  // and the test for the scan.
  lock->Run("COMMIT");
  lock.reset();
  scan.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::serialize(json::parse(first.body)),
            R"({"added":2500,"existing":0,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
  // Equal figures for rows and distinct paths mean that no path was recorded twice.
  EXPECT_EQ(Sql("SELECT COUNT(*), COUNT(DISTINCT relative_path) FROM files"), "2500\t2500\n");
  // The storage is free again once the scan has ended.
  EXPECT_EQ(json::serialize(ScanOnce()),
            R"({"added":0,"existing":2500,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
}

/// A second velk on the test's database, as another process sharing it would be.
class SecondInstance {
 public:
  // Builds the parts in the order they depend on each other: the database, the service that uses
  // its mapper and pool, then the server that hands requests to the service. A failure at any step
  // throws, so a constructed object is one that listens.
  SecondInstance(const std::string& database, const std::string& roots) {
    const TestServer& server = TestDatabase();
    app::Settings settings;
    settings.storage_roots = roots;
    settings.watch = false;  // as in the fixture: the scans here are counted
    settings.db_host = server.host;
    settings.db_port = server.port;
    settings.db_user = server.user;
    settings.db_password = server.password;
    auto connected = app::connectDB(server.host, settings, database);
    if (!connected.ok()) throw std::runtime_error(std::string(connected.error().Message()));
    database_ = std::move(connected.value());
    auto made = app::Service::Make(settings, &database_->Mapper(), &database_->Pool());
    if (!made.ok()) throw std::runtime_error(std::string(made.error().Message()));
    service_ = std::move(made.value());
    // The handler and the serving thread both keep the address of this object, so it has to stay
    // where it was built.
    http_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { service_->ServeHTTP(w, r); });
    // Port 0 lets the system pick a free port, which Port() reports. Listening happens here and
    // not in the thread, so the port is settled once the constructor returns.
    if (!http_->Listen("127.0.0.1:0").ok()) throw std::runtime_error("the second instance cannot listen");
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~SecondInstance() {
    // Stop comes before join so that Serve can return and the thread can end. The members are then
    // destroyed in reverse order, which takes the service down before the database it points into.
    http_->Stop();
    serving_.join();
  }
  std::uint16_t Port() const { return http_->Port(); }

 private:
  std::unique_ptr<app::Database> database_;
  std::unique_ptr<app::Service> service_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
};

TEST_F(ScanWhileBusy, AnotherProcessOnTheSameDatabaseWaitsItsTurn) {
  SecondInstance other(database_name_, tree_.Root());
  Reply first;
  std::optional<StorageRowLock> lock(std::in_place, database_name_, 1);
  std::thread scan = StartScan(*lock, first);
  // The refusal comes from the other instance, which did not start the running scan. Its message
  // names another process and, unlike the refusal inside one process, gives no start time.
  const std::optional<Reply> refused = Fetch(other.Port(), Call("POST", "/api/v1/storages/1/scan"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, ErrorBody("a scan of storage 1 is running in another velk process"));
  lock->Run("COMMIT");
  lock.reset();
  scan.join();
  EXPECT_EQ(first.status, 200) << first.body;
  // Once the first scan is over the other instance gets its turn. It finds the 2500 records in the
  // shared database and adds none.
  const std::optional<Reply> after = Fetch(other.Port(), Call("POST", "/api/v1/storages/1/scan"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(json::serialize(json::parse(after->body)),
            R"({"added":0,"existing":2500,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
}

// Another instance (here: the test's own transaction) deletes the storage while the scan waits to write.
TEST_F(ScanWhileBusy, AStorageDeletedDuringTheScanGetsNoRow) {
  Reply scanned;
  CapturedLog log(log::Standard());
  std::optional<StorageRowLock> lock(std::in_place, database_name_, 1);
  std::thread scan = StartScan(*lock, scanned);
  // Run on the connection that holds the lock, as any other would have to wait for it. The commit
  // publishes the deletion and frees the row in one step, so the waiting batch finds the storage
  // already deleted when it gets the row.
  lock->Run("UPDATE storages SET deleted_at = NOW() WHERE id = 1");
  lock->Run("COMMIT");
  lock.reset();
  scan.join();
  EXPECT_EQ(scanned.status, 404);
  EXPECT_EQ(scanned.body, ErrorBody("storage 1 not found"));
  // The scan had walked the files before the deletion, but its first batch must still be dropped
  // as a whole.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files"), "0\n");
  EXPECT_THAT(log.Text(),
              ::testing::HasSubstr("scan of storage 1 stopped after adding 0 files: the storage was deleted"));
}

// A delete through the API between two batches: the batches before it stay, none follows it.
TEST_F(ScanWhileBusy, ADeleteThroughTheAPIEndsTheScan) {
  Reply scanned;
  std::optional<StorageRowLock> lock(std::in_place, database_name_, 1);
  std::thread scan = StartScan(*lock, scanned);
  Reply deleted;
  // The delete needs a thread of its own because it blocks: the test must stay free to release the
  // lock it is waiting behind.
  std::thread remove([this, &deleted] { deleted = Send("DELETE", "/api/v1/storages/1"); });
  // The delete waits behind the scan's first batch, which waits for the test.
  EXPECT_TRUE(lock->OthersWait(database_name_, 2)) << "the delete never reached the storage's row";
  // Both requests are waiting now. Releasing the row lets them go on in whatever order the
  // database grants the lock.
  lock->Run("COMMIT");
  lock.reset();
  scan.join();
  remove.join();
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(scanned.status, 404) << scanned.body;
  EXPECT_EQ(scanned.body, ErrorBody("storage 1 not found"));
  const std::string rows = Sql("SELECT COUNT(*) FROM files");
  // The bound is two batches of 500. It allows one more batch to slip in before the delete gets
  // the row, but not the full 2500 files.
  EXPECT_LE(std::stoi(rows), 1000) << "rows written after the delete";
  // The direct check of the rule: joined to its storage, no file row may have been created later
  // than the moment of deletion.
  EXPECT_EQ(
      Sql("SELECT COUNT(*) FROM files f JOIN storages s ON s.id = f.storage_id WHERE f.created_at > s.deleted_at"),
      "0\n");
}

/// A storage at the tree's media directory whose files change between scans.
class Sync : public Scan {
 protected:
  // Registers the storage while its directory is still empty, so each test decides what the first
  // scan finds.
  void SetUp() override {
    StartWith(tree_.Root());
    ASSERT_EQ(Post(tree_.Media()).status, 201);
  }

  fs::path Media() const { return tree_.Base() / "real-root" / "media"; }

  // Takes an optional query such as "?path=in/" and returns the figures as compact JSON, so that
  // tests compare one string. For a failed scan it returns the raw body, and the mismatch then
  // shows the error.
  std::string Scanned(const std::string& query = "") {
    const Reply reply = Send("POST", "/api/v1/storages/1/scan" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? json::serialize(json::parse(reply.body)) : reply.body;
  }

  // Returns the id with the line end that Sql leaves on it, or an empty text when no live record
  // has the path. The line end is harmless inside another statement but must be cut off for a URL.
  std::string IdOf(const std::string& path) {
    return Sql("SELECT id FROM files WHERE deleted_at IS NULL AND relative_path = '" + path + "'");
  }
};

TEST_F(Sync, RenamedMovedChangedAndRemovedFilesKeepTheirRecords) {
  WriteFile(Media() / "a.txt", "alpha");
  WriteFile(Media() / "gone.txt", "soon gone");
  WriteFile(Media() / "edit.txt", "plain words");
  for (int i = 0; i < 30; ++i) WriteFile(Media() / "album" / (std::to_string(i) + ".txt"), std::to_string(i));
  // The byte 0xFF cannot occur in UTF-8. Linux accepts the name, but the scan skips the file,
  // which accounts for the 1 skipped in each scan of this test.
  WriteFile(Media() / ("bad\xff"
                       "name.txt"),
            "not UTF-8");
  EXPECT_EQ(Scanned(), R"({"added":33,"existing":0,"skipped":1,"truncated":false,"removed":0,"moved":0,"changed":0})");
  // The ids are noted before anything moves, since the records must be recognised afterwards by id
  // and not by path.
  const std::string a = IdOf("a.txt");
  const std::string seventh = IdOf("album/7.txt");
  const std::string edit = IdOf("edit.txt");
  const std::string gone = IdOf("gone.txt");
  // Back-dated, so that an update shows whatever the second the scan runs in.
  Sql("UPDATE files SET updated_at = '2001-02-03 04:05:06'");

  fs::rename(Media() / "a.txt", Media() / "b.txt");
  fs::create_directories(Media() / "years");
  fs::rename(Media() / "album", Media() / "years" / "2026");
  fs::remove(Media() / "gone.txt");
  WriteFile(Media() / "edit.txt", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
  WriteFile(Media() / "new.txt", "new");
  // The 31 moves are a.txt and the 30 files of the renamed album. new.txt is added, gone.txt
  // removed and edit.txt changed. Nothing counts as existing, because that figure covers only
  // files that are neither moved nor changed.
  EXPECT_EQ(Scanned(), R"({"added":1,"existing":0,"skipped":1,"truncated":false,"removed":1,"moved":31,"changed":1})");
  EXPECT_EQ(IdOf("b.txt"), a);
  EXPECT_EQ(IdOf("years/2026/7.txt"), seventh);
  EXPECT_EQ(IdOf("edit.txt"), edit);
  // The file kept its name and id, but its content is now a PNG, so its type has to follow from 0
  // to 1.
  EXPECT_EQ(Sql("SELECT file_type FROM files WHERE id = " + edit), "1\n");
  // Every live record was moved or changed: each has a new UpdatedAt.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL AND updated_at = '2001-02-03 04:05:06'"), "0\n");
  // A removed file keeps its row and is only marked as deleted, so the listing below must filter
  // it out.
  EXPECT_EQ(Sql("SELECT deleted_at IS NOT NULL FROM files WHERE id = " + gone), "1\n");
  const Reply listing = Send("GET", "/api/v1/files?storage=1");
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, ::testing::Not(::testing::HasSubstr("gone.txt")));
  EXPECT_THAT(listing.body, ::testing::HasSubstr("years/2026/7.txt"));
  // 33 records, less the one removed, plus the one added.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL"), "33\n");

  EXPECT_EQ(Scanned(), R"({"added":0,"existing":33,"skipped":1,"truncated":false,"removed":0,"moved":0,"changed":0})");
}

TEST_F(Sync, ADirectoryRenamedWith10000FilesBelowItIs10000Moves) {
  // 100 directories of 100 files, each with different content: the file f in directory d holds d *
  // 100 + f.
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 100; ++f)
      WriteFile(Media() / "big" / std::to_string(d) / (std::to_string(f) + ".txt"), std::to_string(d * 100 + f));
  EXPECT_EQ(Scanned(),
            R"({"added":10000,"existing":0,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
  // A snapshot of id and path for each record. The expected text after the rename is made from it.
  const std::string before = Sql("SELECT id, relative_path FROM files ORDER BY id");
  fs::rename(Media() / "big", Media() / "renamed");
  EXPECT_EQ(Scanned(),
            R"({"added":0,"existing":0,"skipped":0,"truncated":false,"removed":0,"moved":10000,"changed":0})");
  std::string expected = before;
  // Rewrites the snapshot in place. The tab ties the match to the start of the path, and 5 is the
  // length of the tab and "big/". The replacement does not contain the searched text, so searching
  // again from the same position moves on. The ids stay untouched, so the comparison fails if a
  // record was replaced.
  for (auto at = expected.find("\tbig/"); at != std::string::npos; at = expected.find("\tbig/", at))
    expected.replace(at, 5, "\trenamed/");
  EXPECT_EQ(Sql("SELECT id, relative_path FROM files WHERE deleted_at IS NULL ORDER BY id"), expected);
}

TEST_F(Sync, ARecordDeletedThroughTheAPIStaysDeletedWhileItsFileIsUnchanged) {
  WriteFile(Media() / "unwanted.txt", "unwanted");
  Scanned();
  const std::string id = IdOf("unwanted.txt");
  // The last character is cut off because IdOf leaves a line end there, which has no place in a
  // URL.
  ASSERT_EQ(Send("DELETE", "/api/v1/files/" + id.substr(0, id.size() - 1)).status, 204);
  // The file is still on disk, so the scan meets it again. It counts as skipped instead of being
  // added back, which keeps the user's deletion in force.
  EXPECT_EQ(Scanned(), R"({"added":0,"existing":0,"skipped":1,"truncated":false,"removed":0,"moved":0,"changed":0})");
  EXPECT_EQ(IdOf("unwanted.txt"), "");

  // The new content differs in length as well, so the change does not depend on the time stamp
  // alone.
  WriteFile(Media() / "unwanted.txt", "rewritten: wanted again");
  EXPECT_EQ(Scanned(), R"({"added":1,"existing":0,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
  // The rewritten file gets a new record; the deleted one is not brought back.
  EXPECT_NE(IdOf("unwanted.txt"), id);
}

TEST_F(Sync, APathLimitsTheScanToThatFolder) {
  WriteFile(Media() / "in" / "old.txt", "old");
  WriteFile(Media() / "in" / "deeper" / "kept.txt", "kept");
  WriteFile(Media() / "out" / "old.txt", "old");
  // "inside.txt" begins with "in", so limiting the scan by a bare name prefix would wrongly
  // include it.
  WriteFile(Media() / "inside.txt", "a name that starts like the folder");
  Scanned();
  fs::remove(Media() / "in" / "old.txt");
  fs::remove(Media() / "out" / "old.txt");
  fs::remove(Media() / "inside.txt");
  WriteFile(Media() / "in" / "new.txt", "new");
  WriteFile(Media() / "out" / "new.txt", "new");
  CapturedLog log(log::Standard());
  // Inside the folder new.txt is added, deeper/kept.txt exists and old.txt is removed, so
  // subfolders are part of the scan. The changes made outside it must not show in any figure.
  EXPECT_EQ(Scanned("?path=in/"),
            R"({"added":1,"existing":1,"skipped":0,"truncated":false,"removed":1,"moved":0,"changed":0})");
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("scan of storage 1 below in/: added 1, existing 1, skipped 0, "
                                               "truncated false, removed 1, moved 0, changed 0"));
  // inside.txt and out/old.txt are gone from disk but keep their records, and out/new.txt has none
  // yet: the scan did not look there.
  EXPECT_EQ(Files(),
            "in/deeper/kept.txt\t0\n"
            "in/new.txt\t0\n"
            "inside.txt\t0\n"
            "out/old.txt\t0\n");
  // A folder that is gone takes its records with it.
  fs::remove_all(Media() / "in");
  // The 2 removed are deeper/kept.txt and new.txt. A missing folder below the storage is a valid
  // result, unlike a missing storage directory, which is refused.
  EXPECT_EQ(Scanned("?path=in/"),
            R"({"added":0,"existing":0,"skipped":0,"truncated":false,"removed":2,"moved":0,"changed":0})");

  fs::create_directory_symlink(Media() / "out", Media() / "via-link");
  // A folder must be relative, end in a slash, have no dot-dot segment and not lead through a
  // symlink, even one that stays inside the storage.
  for (const std::string bad : {"in", "/in/", "../", "a/../in/", "via-link/"}) {
    const Reply reply = Send("POST", "/api/v1/storages/1/scan?path=" + bad);
    EXPECT_EQ(reply.status, 400) << bad << ": " << reply.body;
  }
  // The records outside the folder, inside.txt and out/old.txt, are still live after the removal
  // and the refused requests.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL"), "2\n");
}

// A watcher that sees a file leave one folder and arrive in another may sync the two folders one at a time.
TEST_F(Sync, AFileMovedBetweenFoldersKeepsItsRecordWhicheverFolderIsScannedFirst) {
  WriteFile(Media() / "from" / "first.txt", "first");
  WriteFile(Media() / "from" / "second.txt", "second");
  WriteFile(Media() / "to" / "there.txt", "there");
  Scanned();
  const std::string first = IdOf("from/first.txt");
  const std::string second = IdOf("from/second.txt");
  fs::rename(Media() / "from" / "first.txt", Media() / "to" / "first.txt");
  fs::rename(Media() / "from" / "second.txt", Media() / "to" / "second.txt");

  // The folder it left first: removed there, then taken back where it arrived.
  EXPECT_EQ(Scanned("?path=from/"),
            R"({"added":0,"existing":0,"skipped":0,"truncated":false,"removed":2,"moved":0,"changed":0})");
  // The two records were marked as deleted a moment ago. The scan gives them their new path and
  // makes them live again, counted as moved and not as added. The 1 existing is there.txt.
  EXPECT_EQ(Scanned("?path=to/"),
            R"({"added":0,"existing":1,"skipped":0,"truncated":false,"removed":0,"moved":2,"changed":0})");
  EXPECT_EQ(IdOf("to/first.txt"), first);
  EXPECT_EQ(IdOf("to/second.txt"), second);

  // The folder it arrived in first: moved there at once, nothing left to remove where it was.
  fs::rename(Media() / "to" / "first.txt", Media() / "from" / "first.txt");
  // The record still names to/first.txt, which lies outside the scanned folder. The scan has to
  // look beyond its folder to see that the file has moved here, or it would add a second record.
  EXPECT_EQ(Scanned("?path=from/"),
            R"({"added":0,"existing":0,"skipped":0,"truncated":false,"removed":0,"moved":1,"changed":0})");
  // second.txt and there.txt remain. The record of first.txt has already left this folder, so it
  // is not removed.
  EXPECT_EQ(Scanned("?path=to/"),
            R"({"added":0,"existing":2,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
  EXPECT_EQ(IdOf("from/first.txt"), first);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL"), "3\n");
  EXPECT_EQ(Scanned(), R"({"added":0,"existing":3,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
}

TEST_F(Sync, AMissingOrUnmountedDirectoryRemovesNothing) {
  for (int i = 0; i < 20; ++i) WriteFile(Media() / (std::to_string(i) + ".txt"), "x");
  Scanned();
  const fs::path away = tree_.Base() / "away";
  // Renamed and not deleted, so that the same files can be put back later in the test.
  fs::rename(Media(), away);
  const Reply missing = Send("POST", "/api/v1/storages/1/scan");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, ErrorBody("invalid AbsolutePath: must be an existing directory"));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL"), "20\n");

  // What an unmounted disk leaves: an empty directory on another device than the one recorded.
  fs::create_directory(Media());
  // A test cannot easily unmount a disk, so the recorded device is changed instead. The real
  // directory then appears to be on another one.
  Sql("UPDATE storage_states SET device = device + 1 WHERE storage_id = 1");
  const Reply unmounted = Send("POST", "/api/v1/storages/1/scan");
  EXPECT_EQ(unmounted.status, 503);
  EXPECT_EQ(unmounted.body, ErrorBody("the directory of storage 1 is on another file system than at its last scan "
                                      "and none of its files is there (unmounted?): nothing was changed"));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL"), "20\n");

  // Back with its files (a device renumbered, say): the scan goes on and takes the device it finds.
  fs::remove(Media());
  fs::rename(away, Media());
  // One file is taken away while the recorded device is still wrong. The scan must count it as
  // removed, which shows that a different device alone does not stop it as long as recorded files
  // are found.
  fs::remove(Media() / "0.txt");
  EXPECT_EQ(Scanned(), R"({"added":0,"existing":19,"skipped":0,"truncated":false,"removed":1,"moved":0,"changed":0})");
  struct stat st {};
  ASSERT_EQ(::stat(Media().c_str(), &st), 0);
  // The scan has replaced the altered device number by the real one, so the next scan compares
  // against the present file system.
  EXPECT_EQ(Sql("SELECT device FROM storage_states WHERE storage_id = 1"), std::to_string(st.st_dev) + "\n");
}

TEST_F(Sync, RecordsChangedHearsOfEachCommittedBatch) {
  for (int i = 0; i < 1200; ++i) WriteFile(Media() / (std::to_string(i) + ".txt"), std::to_string(i));
  files::StorageOptions options;
  // The sync is called directly and not through HTTP, so the test has to supply the roots and the
  // callback itself.
  options.roots = files::StorageRoots(tree_.Root());
  std::vector<std::vector<std::uint64_t>> heard;
  options.records_changed = [&heard](std::vector<std::uint64_t> ids) { heard.push_back(std::move(ids)); };
  files::SyncOutcome outcome = files::SyncStorage(database_->Mapper(), options, 1, "");
  ASSERT_EQ(outcome.status, files::SyncStatus::kDone) << outcome.problem;
  std::set<std::uint64_t> ids;
  for (const auto& batch : heard) {
    EXPECT_LE(batch.size(), 500u);
    ids.insert(batch.begin(), batch.end());
  }
  // A set drops repeated ids, so 1200 means that each new record was announced at least once, in
  // lists of no more than 500.
  EXPECT_EQ(ids.size(), 1200u);
  // The announced ids begin and end where the table's own do, so they are real record ids and not
  // counters.
  EXPECT_EQ(Sql("SELECT MIN(id), MAX(id) FROM files"),
            std::to_string(*ids.begin()) + "\t" + std::to_string(*ids.rbegin()) + "\n");

  fs::rename(Media() / "5.txt", Media() / "five.txt");
  WriteFile(Media() / "6.txt", "rewritten");
  heard.clear();
  outcome = files::SyncStorage(database_->Mapper(), options, 1, "");
  ASSERT_EQ(outcome.status, files::SyncStatus::kDone) << outcome.problem;
  std::vector<std::uint64_t> touched;
  // Collected in a vector and not a set, so that an id announced twice would fail the comparison.
  // Only the renamed and the rewritten file may be reported; the other 1198 records were not
  // touched.
  for (const auto& batch : heard) touched.insert(touched.end(), batch.begin(), batch.end());
  std::sort(touched.begin(), touched.end());
  const std::string five = IdOf("five.txt");
  const std::string six = IdOf("6.txt");
  // The order of the two ids depends on the order of the walk, so they are sorted here as well.
  EXPECT_EQ(touched, (std::vector<std::uint64_t>{std::min(std::stoull(five), std::stoull(six)),
                                                 std::max(std::stoull(five), std::stoull(six))}));
}

// The watcher's way in: a stop flag set between two batches ends the sync there, keeping what was committed.
TEST_F(Sync, AStopFlagEndsTheSyncBetweenBatches) {
  for (int i = 0; i < 1200; ++i) WriteFile(Media() / (std::to_string(i) + ".txt"), std::to_string(i));
  auto stop = std::make_shared<std::atomic<bool>>(true);
  files::StorageOptions options;
  options.roots = files::StorageRoots(tree_.Root());
  // The flag is already set when the sync begins, so it must end before writing its first batch.
  EXPECT_EQ(files::SyncStorage(database_->Mapper(), options, 1, "", stop).status, files::SyncStatus::kStopped);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files"), "0\n");

  stop->store(false);
  // The callback runs after a batch is committed, so setting the flag there stops the sync right
  // behind the first batch. The lambda holds its own share of the flag.
  options.records_changed = [stop](std::vector<std::uint64_t>) { stop->store(true); };
  const files::SyncOutcome outcome = files::SyncStorage(database_->Mapper(), options, 1, "", stop);
  EXPECT_EQ(outcome.status, files::SyncStatus::kStopped);
  EXPECT_EQ(outcome.figures.added, 500u);
  // The join counts only files that also have their state row. 500 shows that the two are
  // committed together and that the stop left no file without its state.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files f JOIN file_states s ON s.file_id = f.id"), "500\n");
  // The next sync picks up where it ended.
  EXPECT_EQ(Scanned(),
            R"({"added":700,"existing":500,"skipped":0,"truncated":false,"removed":0,"moved":0,"changed":0})");
}

}  // namespace
}  // namespace velk::testing
