// Idempotency-Key on the create routes: replays, refusals, and the key stored with the record it made.

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module/idempotency/key_store.hpp"
#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// Sends create and scan requests over HTTP to a service on the fixture's database, then sends them
// again with the same key, a changed body or a changed key row. The outcome is checked from two
// sides: the reply with its Idempotent-Replayed header, and row counts read by SQL. Both are
// needed, since a request that ran twice could answer like a replay and still leave a second row.
// Time is not waited out: tests move expires_at in the table instead, and polling with a bound
// covers work done on other threads.
const std::string kRecord = R"({"StorageID": 1, "RelativePath": "a.txt"})";
constexpr std::string_view kKey = "Idempotency-Key: \"8e03978e-40d5-43e8-bc93-6894a57f9324\"\r\n";

// Puts the text between the quotes as it is, with no JSON escaping, so it must hold no quote or
// backslash. The closing newline is part of what the tests compare.
std::string ErrorBody(std::string_view status) { return "{\"status\":\"" + std::string(status) + "\"}\n"; }

class Idempotency : public ServiceFixture {
 protected:
  // The base SetUp has to come first, since Sql needs the database it prepares. kRecord names
  // StorageID 1, so that storage must exist before the first create.
  void SetUp() override {
    ServiceFixture::SetUp();
    Sql("INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES "
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '/data/')");
  }

  // Gives the client's raw output, the number with its newline, which is why callers compare with
  // "1\n" and not with a number.
  std::string FileCount() { return Sql("SELECT count(*) FROM files"); }
};

TEST_F(Idempotency, RepeatGetsTheFirstReplyAndMakesNoSecondRecord) {
  const Reply first = Send("POST", "/api/v1/files", kRecord, std::string(kKey));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Count("Idempotent-Replayed"), 0u);
  // The bare form names the same key.
  const std::vector<std::string> same_keys = {std::string(kKey),
                                              "Idempotency-Key: 8e03978e-40d5-43e8-bc93-6894a57f9324\r\n"};
  for (const std::string& key : same_keys) {
    const Reply again = Send("POST", "/api/v1/files", kRecord, key);
    EXPECT_EQ(again.status, 201) << key;
    EXPECT_EQ(again.body, first.body) << key;
    EXPECT_EQ(again.Header("Location"), first.Header("Location")) << key;
    EXPECT_EQ(again.Header("Content-Type"), first.Header("Content-Type")) << key;
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true") << key;
  }
  // Three POSTs and one row: both replays were answered without an insert.
  EXPECT_EQ(FileCount(), "1\n");
}

TEST_F(Idempotency, WithoutAKeyEveryRequestRuns) {
  // The control case: the same body twice gives two rows, so nothing about the record itself stops
  // a repeat. The single rows in the other tests are therefore owed to the key.
  EXPECT_EQ(Send("POST", "/api/v1/files", kRecord).status, 201);
  EXPECT_EQ(Send("POST", "/api/v1/files", kRecord).status, 201);
  EXPECT_EQ(FileCount(), "2\n");
}

TEST_F(Idempotency, SameKeyForAnotherRequestIsRefused) {
  ASSERT_EQ(Send("POST", "/api/v1/files", kRecord, std::string(kKey)).status, 201);
  const Reply other = Send("POST", "/api/v1/files", R"({"StorageID": 1, "RelativePath": "b.txt"})", std::string(kKey));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body, ErrorBody("Idempotency-Key was used for another request"));
  EXPECT_EQ(FileCount(), "1\n");
}

TEST_F(Idempotency, MalformedKeysAreRefusedBeforeAnythingRuns) {
  const std::string refused = ErrorBody("Idempotency-Key must be a string of 1 to 255 visible characters");
  // The long key has 256 characters, one past the limit of 255 that the message states.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty string", "Idempotency-Key: \"\"\r\n"},
      {"too long", "Idempotency-Key: \"" + std::string(256, 'k') + "\"\r\n"},
      {"unterminated", "Idempotency-Key: \"abc\r\n"},
      {"space in a bare key", "Idempotency-Key: a b\r\n"},
  };
  for (const auto& [name, header] : cases) {
    const Reply reply = Send("POST", "/api/v1/files", kRecord, header);
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(reply.body, refused) << name;
  }
  // Each key would be well formed by itself. Here the number of headers is refused, which has a
  // message of its own.
  const Reply twice = Send("POST", "/api/v1/files", kRecord, "Idempotency-Key: a\r\nIdempotency-Key: b\r\n");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, ErrorBody("Idempotency-Key must be given once"));
  EXPECT_EQ(FileCount(), "0\n");
}

TEST_F(Idempotency, KeyWhoseFirstRequestRunsGets409) {
  // The first request waits on a table lock held by another session until the second has been answered.
  const auto waited_for = [this](std::string_view state) {
    // Bounded at five seconds, so that a state that does not appear fails the test instead of
    // hanging it. The state is a LIKE pattern, hence the % in one of the calls below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE '" + std::string(state) + "'") ==
           "0\n") {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  // One session runs all three statements, so the lock stays held for the five seconds of the
  // sleep.
  std::thread holder([this] { Sql("LOCK TABLES files WRITE; SELECT SLEEP(5); UNLOCK TABLES;"); });
  // The sleep starts after LOCK TABLES has returned, so seeing it proves that the lock is held.
  // Without this wait the creator could insert before the lock and the overlap would be lost.
  ASSERT_TRUE(waited_for("User sleep"));
  std::optional<Reply> first;
  std::thread creator([&] { first = Request(Call("POST", "/api/v1/files", kRecord, std::string(kKey))); });
  // From here the first request is stuck on the files table with its key in use, so the next one
  // with that key overlaps it.
  EXPECT_TRUE(waited_for("Waiting for table%"));
  const Reply second = Send("POST", "/api/v1/files", kRecord, std::string(kKey));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, ErrorBody("a request with this Idempotency-Key is still running"));
  // The creator can finish once the holder unlocks. Its reply may be read only after this join.
  creator.join();
  holder.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 201) << first->body;
  EXPECT_EQ(FileCount(), "1\n");
}

TEST_F(Idempotency, KeyIsStoredInTheRecordsTransaction) {
  // A key that cannot be stored takes its record with it: there is never a record whose key was lost.
  Sql("CREATE TRIGGER refuse_keys BEFORE INSERT ON idempotency_keys FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no keys'");
  // The trigger makes the insert of the key fail. A count of zero files then shows that the record
  // was rolled back with it.
  const Reply refused = Send("POST", "/api/v1/files", kRecord, std::string(kKey));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(FileCount(), "0\n");
  Sql("DROP TRIGGER refuse_keys");

  // The same key works now, so the refused attempt left no claim on it.
  ASSERT_EQ(Send("POST", "/api/v1/files", kRecord, std::string(kKey)).status, 201);
  // The join has no condition and relies on one row in each table; a second row in either would
  // add a line to the output. The columns come out separated by tabs: IDs match, status 201,
  // location matches.
  EXPECT_EQ(Sql("SELECT f.id = k.resource_id, k.status, k.location = concat('/api/v1/files/', f.id) "
                "FROM files f, idempotency_keys k"),
            "1\t201\t1\n");
}

TEST_F(Idempotency, CommittedRecordWhoseReplyWasLostIsAnsweredFromTheRecord) {
  const Reply first = Send("POST", "/api/v1/files", kRecord, std::string(kKey));
  ASSERT_EQ(first.status, 201);
  // As when the process died between the commit and storing the reply.
  Sql("UPDATE idempotency_keys SET body = NULL");
  // The key row has lost its body, so the reply has to be built again, and it must equal the first
  // one byte for byte.
  const Reply again = Send("POST", "/api/v1/files", kRecord, std::string(kKey));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Location"), first.Header("Location"));
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(FileCount(), "1\n");
}

TEST_F(Idempotency, ExpiredKeyRunsAgainAndIsRemoved) {
  ASSERT_EQ(Send("POST", "/api/v1/files", kRecord, std::string(kKey)).status, 201);
  Sql("UPDATE idempotency_keys SET expires_at = UTC_TIMESTAMP() - INTERVAL 1 SECOND");
  const Reply again = Send("POST", "/api/v1/files", kRecord, std::string(kKey));
  EXPECT_EQ(again.status, 201);
  // A 201 without the replay header means that the request ran anew, which the second row
  // confirms.
  EXPECT_EQ(again.Count("Idempotent-Replayed"), 0u);
  EXPECT_EQ(FileCount(), "2\n");

  // What the background removal does, for every expired key.
  Sql("INSERT INTO idempotency_keys (caller, idempotency_key, fingerprint, status, expires_at) VALUES "
      "('', 'old', REPEAT('x', 32), 201, UTC_TIMESTAMP() - INTERVAL 1 DAY)");
  // Two key rows exist now: the one renewed by the repeat, which is live, and 'old', a day past
  // its end. So exactly one is removed.
  idempotency::KeyStore keys(database_->Pool(), std::chrono::seconds(60));
  const error::Result<std::uint64_t> removed = keys.RemoveExpired();
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(removed.value(), 1u);
  EXPECT_EQ(Sql("SELECT idempotency_key FROM idempotency_keys"), "8e03978e-40d5-43e8-bc93-6894a57f9324\n");
}

// Polls for up to 5 s until `query` gives `wanted`; the background removal has no hook to wait on.
bool Eventually(const std::function<std::string()>& query, const std::string& wanted) {
  // 100 pauses of 50 ms make the five seconds; the time of the queries comes on top.
  for (int i = 0; i < 100; ++i) {
    if (query() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look after the last pause, so that a change made during it still counts.
  return query() == wanted;
}

TEST_F(Idempotency, ExpiredKeysLeftByAnEarlierRunAreRemovedAtStartWithoutWaitingForTheInterval) {
  // Both rows must be in the table before Migrate below. The live one shows that removal goes by
  // the expiry and does not just empty the table.
  Sql("INSERT INTO idempotency_keys (caller, idempotency_key, fingerprint, status, expires_at) VALUES "
      "('', 'old', REPEAT('x', 32), 201, UTC_TIMESTAMP() - INTERVAL 1 DAY), "
      "('', 'live', REPEAT('x', 32), 201, UTC_TIMESTAMP() + INTERVAL 1 DAY)");
  const auto keys_left = [&] { return Sql("SELECT idempotency_key FROM idempotency_keys"); };
  idempotency::KeyStore keys(database_->Pool(), std::chrono::seconds(60));
  ASSERT_TRUE(keys.Migrate().ok());
  EXPECT_TRUE(Eventually(keys_left, "live\n"));
}

/// Storages and scans, under a storage root of their own.
class IdempotentStorages : public ServiceFixture {
 protected:
  // Does not call the base SetUp, because the storage root must be in the settings when the
  // service starts. mkdtemp writes the name over the X's in place, so the pattern is an array and
  // not a pointer to a literal.
  void SetUp() override {
    char pattern[] = "/tmp/velk-idempotency-XXXXXX";
    root_ = fs::path(::mkdtemp(pattern));
    fs::create_directories(root_ / "media");
    std::ofstream(root_ / "media" / "a.txt") << "hello";
    app::Settings settings;
    settings.storage_roots = root_.string();
    Start(settings);
  }
  void TearDown() override {
    // The fixture is torn down before its storage directory goes. The error_code overload keeps a
    // failed removal from throwing.
    ServiceFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

TEST_F(IdempotentStorages, StorageCreateAndScanReplay) {
  const std::string body = "{\"AbsolutePath\": \"" + (root_ / "media").string() + "/\"}";
  const Reply made = Send("POST", "/api/v1/storages", body, std::string(kKey));
  ASSERT_EQ(made.status, 201) << made.body;
  const Reply again = Send("POST", "/api/v1/storages", body, std::string(kKey));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Sql("SELECT count(*) FROM storages"), "1\n");

  // A second key is needed: kKey already belongs to the storage create, and using it for another
  // request would be refused with 422.
  const std::string scan_key = "Idempotency-Key: scan-1\r\n";
  const Reply scanned = Send("POST", "/api/v1/storages/1/scan", "", scan_key);
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  const Reply rescanned = Send("POST", "/api/v1/storages/1/scan", "", scan_key);
  EXPECT_EQ(rescanned.status, 200);
  EXPECT_EQ(rescanned.body, scanned.body);
  EXPECT_EQ(rescanned.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Sql("SELECT count(*) FROM files"), "1\n");
}

}  // namespace
}  // namespace velk::testing
