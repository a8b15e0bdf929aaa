// Watching storages against the real database and a real temporary tree: the catalogue follows the disk, a missing
// root keeps its records, watching falls back to rescans, and of several instances on one database only the lease
// holder applies changes. The instances are in-process StorageWatcher and Service objects with pools of their own
// (the listen address of the binary is fixed, so two binaries cannot run side by side here).

#include <gmock/gmock.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/database.hpp"
#include "files/records.hpp"
#include "files/storage_watcher.hpp"
#include "files/sync.hpp"
#include "files/watch_resync.hpp"
#include "platform/orm/db.hpp"
#include "tests/integration/service_fixture.hpp"
#include "tests/support/captured_log.hpp"

namespace velk::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a passing test waits only as long as the change takes.
constexpr auto kLimit = 20s;

// Polls `done` about every 20 ms and returns as soon as it holds. The check comes before the
// deadline test, so a condition already true costs no sleep, and one that comes true during the
// last sleep still counts. `done` may run many times, so it has to be repeatable.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Creates missing parent folders and replaces the content of a file that already exists. The
// stream is a temporary, so the file is flushed and closed by the end of the statement, before the
// caller goes on.
void Write(const stdfs::path& path, std::string_view bytes = "x") {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A directory tree per test object, removed with it. `Base` is what tests pass as the permitted
// storage root and `Media` lies inside it, so a test can prepare files next to the storage and
// rename them in.
class TempRoot {
 public:
  TempRoot() {
    // `mkdtemp` overwrites the six X characters in place, hence a mutable string and not a
    // literal.
    std::string pattern = (stdfs::temp_directory_path() / "velk-watched-XXXXXX").string();
    // Resolved to the real path, so that a temporary directory reached through a symbolic link
    // does not give the same tree two spellings.
    base_ = stdfs::canonical(::mkdtemp(pattern.data()));
    stdfs::create_directories(Media());
  }
  ~TempRoot() {
    std::error_code ignored;
    // The overload taking an error code does not throw on a file system error, which matters
    // inside a destructor.
    stdfs::remove_all(base_, ignored);
  }
  stdfs::path Base() const { return base_; }
  stdfs::path Media() const { return base_ / "media"; }

 private:
  stdfs::path base_;
};

// The whole service with watching on.
class WatchedService : public ServiceFixture {
 protected:
  // The roots setting names `Base`, one level above the usual storage directory, so tests may
  // register `Media`, or any folder below it, as a storage.
  void SetUp() override {
    watch_storages_ = true;
    app::Settings settings;
    settings.storage_roots = root_.Base().string();
    Start(settings);
  }

  // Live records only, one path per line and sorted, so a test can compare the whole catalogue
  // with one string whatever order the files were added in.
  std::string Listing() { return Sql("SELECT relative_path FROM files WHERE deleted_at IS NULL ORDER BY 1"); }

  TempRoot root_;
};

// Tells the first sync from the following of events: the rescan counter must still be 1 after five
// more files have arrived in a new folder.
TEST_F(WatchedService, NewStorageIsSyncedThenFollowed) {
  Write(root_.Media() / "before.jpg", "\xFF\xD8\xFF");
  ASSERT_EQ(Send("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + root_.Media().string() + "\"}").status, 201);
  EXPECT_TRUE(Eventually([&] { return Listing() == "before.jpg\n"; })) << Listing();
  for (int i = 0; i < 5; ++i) Write(root_.Media() / "trip" / ("p" + std::to_string(i) + ".jpg"));
  // `p4.jpg` is written last, so once it is listed all five files were already on disk; the count
  // below then checks that none was missed or doubled.
  EXPECT_TRUE(Eventually([&] { return Listing().find("trip/p4.jpg") != std::string::npos; })) << Listing();
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE relative_path LIKE 'trip/%'"), "5\n");

  const Reply health = Send("GET", "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"watch\":[{\"storage\":1,\"state\":\"watching\"}]}\n");
  const Reply metrics = Send("GET", "/api/v1/metrics");
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("velk_watch_leases_held 1\n"));
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("velk_watch_watches 2\n"));        // media and trip
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("velk_watch_rescans_total 1\n"));  // the first sync

  // A deleted storage is no longer watched.
  ASSERT_EQ(Send("DELETE", "/api/v1/storages/1").status, 204);
  // The body is compared whole: with no storage left, the `watch` member is gone and not merely an
  // empty list.
  EXPECT_TRUE(Eventually([&] { return Send("GET", "/api/v1/health").body == "{\"status\":\"ok\"}\n"; }));
}

// A vanished root must not be read as a storage whose files were all deleted. The storage is a
// folder below `Media`, so it can be removed and put back while its parent stays.
TEST_F(WatchedService, MissingRootKeepsItsRecordsUntilItReturns) {
  const stdfs::path root = root_.Media() / "album";
  Write(root / "a.jpg");
  Write(root / "sub" / "b.jpg");
  ASSERT_EQ(Send("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + root.string() + "\"}").status, 201);
  ASSERT_TRUE(Eventually([&] { return Listing() == "a.jpg\nsub/b.jpg\n"; })) << Listing();
  // Taken before the root goes, ordered by ID. `c.jpg` gets its record later and so sorts after
  // these rows, which is why the comparison at the end is on the prefix only.
  const std::string ids = Sql("SELECT id, relative_path FROM files ORDER BY id");

  stdfs::remove_all(root);
  // Waiting for this state first makes the later check of the listing meaningful: the watcher has
  // noticed the loss by then, and the records are still there.
  EXPECT_TRUE(Eventually([&] { return Send("GET", "/api/v1/health").body.find("root missing") != std::string::npos; }));
  // The root comes back whole, as a restored directory does.
  const stdfs::path staging = root_.Base() / "staging";
  Write(staging / "a.jpg");
  Write(staging / "sub" / "b.jpg");
  Write(staging / "c.jpg");
  EXPECT_EQ(Listing(), "a.jpg\nsub/b.jpg\n") << "records went while the root was missing";
  // A single rename within one file system, so the root appears with all three files at once and
  // is never seen half filled. The old root has to be gone by now.
  stdfs::rename(staging, root);
  EXPECT_TRUE(Eventually([&] { return Listing() == "a.jpg\nc.jpg\nsub/b.jpg\n"; })) << Listing();
  EXPECT_THAT(Send("GET", "/api/v1/health").body, ::testing::HasSubstr("\"watching\""));
  // The records of the files that came back are the same records.
  EXPECT_THAT(Sql("SELECT id, relative_path FROM files ORDER BY id"), ::testing::StartsWith(ids));
}

// The move is one rename of a folder with 10000 files between two parents, so it has to be
// recognised as a move at that size too.
TEST_F(WatchedService, FolderMovedElsewhereMovesItsRecords) {
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) Write(root_.Media() / "new" / "shoot" / ("img" + std::to_string(i) + ".txt"));
  stdfs::create_directories(root_.Media() / "sorted");
  ASSERT_EQ(Send("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + root_.Media().string() + "\"}").status, 201);
  // Count and ID sum together serve as a fingerprint of the records. Three records with IDs 1, 2,
  // 3 give 3 and 6; removed and added again as 4, 5, 6 they would give 3 and 15, so an equal count
  // alone would not do.
  const std::string all = "SELECT COUNT(*), SUM(id) FROM files WHERE deleted_at IS NULL";
  // The tab that separates the two columns is part of the prefix, so 10000 cannot match a longer
  // number that starts with the same digits.
  ASSERT_TRUE(Eventually([&] { return Sql(all).starts_with(std::to_string(kFiles) + "\t"); })) << Sql(all);
  const std::string before = Sql(all);

  // The two ends lie in different folders: synced apart, the records would be removed from one and added anew in
  // the other.
  stdfs::rename(root_.Media() / "new" / "shoot", root_.Media() / "sorted" / "2026 shoot");
  EXPECT_TRUE(Eventually([&] {
    return Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL AND relative_path LIKE 'sorted/2026 shoot/%'") ==
           std::to_string(kFiles) + "\n";
  }));
  // One move of every record: the same IDs, none deleted and added again.
  EXPECT_EQ(Sql(all), before);
  // Deleted records keep their row with `deleted_at` set, so a removal during the move would show
  // here.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NOT NULL"), "0\n");
}

TEST_F(WatchedService, MovedStorageIsWatchedAtItsNewDirectory) {
  stdfs::create_directories(root_.Media() / "one");
  stdfs::create_directories(root_.Media() / "two");
  ASSERT_EQ(Send("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + (root_.Media() / "one").string() + "\"}").status,
            201);
  // The directory is changed only once the storage is being watched, so the test covers a running
  // watch that has to move, not one that has yet to start.
  ASSERT_TRUE(Eventually([&] { return Send("GET", "/api/v1/health").body.find("watching") != std::string::npos; }));
  ASSERT_EQ(
      Send("PATCH", "/api/v1/storages/1", R"({"AbsolutePath": ")" + (root_.Media() / "two").string() + "\"}").status,
      200);
  Write(root_.Media() / "two" / "there.jpg");
  EXPECT_TRUE(Eventually([&] { return Listing() == "there.jpg\n"; })) << Listing();
  // That something does not happen is shown by order: this file goes to the old directory first,
  // then a marker to the new one. When the marker is listed, the exact comparison shows that the
  // earlier file was not picked up.
  Write(root_.Media() / "one" / "not-any-more.jpg");
  Write(root_.Media() / "two" / "marker.jpg");
  EXPECT_TRUE(Eventually([&] { return Listing() == "marker.jpg\nthere.jpg\n"; })) << Listing();
}

TEST_F(WatchedService, StorageOutsideTheRootsIsLeftAlone) {
  // Written straight into the table, not through the API. As the first row it takes ID 1, so the
  // storage created below is number 2 in the health body.
  Sql("INSERT INTO storages (created_at, updated_at, absolute_path) VALUES (NOW(), NOW(), '/')");
  Write(root_.Media() / "in.jpg");
  ASSERT_EQ(Send("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + root_.Media().string() + "\"}").status, 201);
  // Both are listed together: only the one inside the roots is watched, and named.
  EXPECT_TRUE(Eventually([&] {
    return Send("GET", "/api/v1/health").body ==
           "{\"status\":\"ok\",\"watch\":[{\"storage\":2,\"state\":\"watching\"}]}\n";
  })) << Send("GET", "/api/v1/health").body;
  EXPECT_TRUE(Eventually([&] { return Listing() == "in.jpg\n"; })) << Listing();
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM files WHERE storage_id = 1"), "0\n");
}

/// A second velk on the fixture's database, as another process sharing it would be, with watching on.
class SecondService {
 public:
  // Builds the parts in the order they depend on each other: database, service on its mapper and
  // pool, server on the service. Failures are thrown, because the fatal assertions of GoogleTest
  // cannot be used in a constructor.
  SecondService(const std::string& database, const std::string& roots) {
    const TestServer& server = TestDatabase();
    app::Settings settings;
    settings.storage_roots = roots;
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
    // The handler keeps `this`, so the object must stay at one address while the server exists.
    http_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { service_->ServeHTTP(w, r); });
    // Port 0 lets the system choose a free port; `Health` asks the server which one it got.
    if (!http_->Listen("127.0.0.1:0").ok()) throw std::runtime_error("the second instance cannot listen");
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  // The server is stopped first so that `Serve` can return, then the thread is joined. Destroying
  // a thread that is still joinable would end the whole test program.
  ~SecondService() {
    http_->Stop();
    serving_.join();
  }
  std::string Health() {
    const auto reply = Fetch(http_->Port(), Get("/api/v1/health"));
    // A failed request gives an empty string, which matches no expected body, so a polling caller
    // simply tries again.
    return reply ? reply->body : "";
  }

 private:
  // Members are destroyed in reverse order, so the server goes first, then the service, and last
  // the database whose mapper and pool the service was given pointers to.
  std::unique_ptr<app::Database> database_;
  std::unique_ptr<app::Service> service_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
};

TEST_F(WatchedService, OfTwoServicesOnOneDatabaseOneWatchesAndTheOtherTakesOver) {
  // Started before the storage exists, so either instance may win the lease; the test accepts both
  // outcomes and works with whichever came about.
  auto second = std::make_unique<SecondService>(database_name_, root_.Base().string());
  Write(root_.Media() / "a.jpg");
  ASSERT_EQ(Send("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + root_.Media().string() + "\"}").status, 201);
  const std::string watching = "{\"status\":\"ok\",\"watch\":[{\"storage\":1,\"state\":\"watching\"}]}\n";
  const std::string not_holder = "{\"status\":\"ok\",\"watch\":[{\"storage\":1,\"state\":\"not holder\"}]}\n";
  std::string first_health;
  std::string second_health;
  // Both bodies are fetched in the same round and must disagree in the right way. Two watchers, or
  // two instances that are not the holder, keep the wait going.
  ASSERT_TRUE(Eventually([&] {
    first_health = Send("GET", "/api/v1/health").body;
    second_health = second->Health();
    return (first_health == watching && second_health == not_holder) ||
           (first_health == not_holder && second_health == watching);
  })) << first_health
      << second_health;
  EXPECT_TRUE(Eventually([&] { return Listing() == "a.jpg\n"; })) << Listing();
  Write(root_.Media() / "b.jpg");
  EXPECT_TRUE(Eventually([&] { return Listing() == "a.jpg\nb.jpg\n"; })) << Listing();

  // The holder stops (its leases given up); the other one watches from then on.
  const bool first_held = first_health == watching;
  if (first_held) {
    StopService();
  } else {
    second.reset();
  }
  // Asks the instance that is left. `second` is null when it was the holder, so it may be used
  // only if the first one held the lease.
  const auto other_health = [&] { return first_held ? second->Health() : Send("GET", "/api/v1/health").body; };
  EXPECT_TRUE(Eventually([&] { return other_health() == watching; })) << other_health();
  Write(root_.Media() / "c.jpg");
  EXPECT_TRUE(Eventually([&] { return Listing() == "a.jpg\nb.jpg\nc.jpg\n"; })) << Listing();
}

// Several watchers on one scratch database, each with its own connection pool, as separate instances would be.
class Instances : public ::testing::Test {
 protected:
  // Prepares the tables and one storage record without any service or API. A failed connection
  // throws; the other steps are fatal assertions, so a half-prepared database does not reach the
  // test body.
  void SetUp() override {
    const TestServer& server = TestDatabase();
    database_name_ = CreateScratchDatabase("watch");
    settings_.db_host = server.host;
    settings_.db_port = server.port;
    settings_.db_user = server.user;
    settings_.db_password = server.password;
    admin_ = Connect();
    const error::Result<void> migrated = admin_->Mapper().AutoMigrate<files::File, files::Storage>();
    ASSERT_TRUE(migrated.ok()) << migrated.error().Message();
    const error::Error sync_tables = files::MigrateSyncTables(admin_->Mapper());
    ASSERT_FALSE(sync_tables) << sync_tables.Message();
    files::Storage storage;
    storage.AbsolutePath = root_.Media().string() + "/";
    ASSERT_FALSE(admin_->Mapper().Create(storage));
    // Copied after `Create`, since the tests use its ID for lease rows and pass the record to
    // `SyncStorage`.
    storage_ = storage;
  }
  // Watchers go before the databases, because each was given the mapper and pool of one of them.
  void TearDown() override {
    watchers_.clear();
    databases_.clear();
  }

  std::unique_ptr<app::Database> Connect() {
    auto connected = app::connectDB(settings_.db_host, settings_, database_name_);
    if (!connected.ok()) throw std::runtime_error(std::string(connected.error().Message()));
    return std::move(connected.value());
  }

  // The options the scan route of an instance on `db` has.
  files::StorageOptions Route(app::Database& db) {
    files::StorageOptions options;
    options.roots = files::StorageRoots(root_.Base().string());
    options.lock_pool = &db.Pool();
    return options;
  }

  // Times short enough for a test. A lease of 2 s renewed every 300 ms leaves room for about six
  // renewals per term, so a single late one does not cost the lease, yet a takeover by expiry
  // stays far below `kLimit`.
  files::WatchOptions Quick() {
    files::WatchOptions options;
    options.roots = files::StorageRoots(root_.Base().string());
    options.debounce = files::DebounceTimes{100ms, 500ms};
    options.list_every = 200ms;
    options.renew_every = 300ms;
    options.lease_term = 2s;
    options.root_check_every = 100ms;
    return options;
  }

  // A started watcher of its own, with its own pool.
  files::StorageWatcher& Instance(files::WatchOptions options) {
    // The vectors hold pointers, so `db` and the returned reference stay valid when later
    // instances make the vectors grow.
    databases_.push_back(Connect());
    app::Database& db = *databases_.back();
    auto watcher = std::make_unique<files::StorageWatcher>(db.Mapper(), db.Pool(),
                                                           files::SyncResync(db.Mapper(), Route(db)), options);
    EXPECT_TRUE(watcher->Migrate().ok());
    watcher->Start();
    watchers_.push_back(std::move(watcher));
    return *watchers_.back();
  }

  // Looks at the first entry only, as the fixture has a single storage. A watcher that has not
  // listed its storages yet also gives `kOff`, so `kOff` alone does not prove that watching is
  // disabled.
  static files::WatchState StateOf(const files::StorageWatcher& w) {
    const auto states = w.States();
    return states.empty() ? files::WatchState::kOff : states[0].state;
  }

  std::string Sql(const std::string& statement) { return RunAsRoot("USE `" + database_name_ + "`; " + statement); }
  // Counts the paths that are live more than once within a storage, not the surplus rows: one path
  // live twice and another three times give 2.
  std::string Duplicates() {
    return Sql(
        "SELECT COUNT(*) FROM (SELECT relative_path FROM files WHERE deleted_at IS NULL GROUP BY storage_id, "
        "relative_path HAVING COUNT(*) > 1) d");
  }
  std::string LiveCount() { return Sql("SELECT COUNT(*) FROM files WHERE deleted_at IS NULL"); }

  TempRoot root_;
  std::string database_name_;
  app::Settings settings_;
  std::unique_ptr<app::Database> admin_;
  files::Storage storage_;
  std::vector<std::unique_ptr<app::Database>> databases_;
  std::vector<std::unique_ptr<files::StorageWatcher>> watchers_;
};

TEST_F(Instances, OneHoldsTheLeaseAndTheOtherTakesOverWhenItStops) {
  for (int i = 0; i < 50; ++i) Write(root_.Media() / "old" / (std::to_string(i) + ".txt"));
  files::StorageWatcher& first = Instance(Quick());
  files::StorageWatcher& second = Instance(Quick());
  ASSERT_TRUE(Eventually([&] {
    const auto a = StateOf(first);
    const auto b = StateOf(second);
    return (a == files::WatchState::kWatching && b == files::WatchState::kNotHolder) ||
           (b == files::WatchState::kWatching && a == files::WatchState::kNotHolder);
  }));
  // Which instance won is open, so the two are named by role from here on.
  files::StorageWatcher& holder = StateOf(first) == files::WatchState::kWatching ? first : second;
  files::StorageWatcher& other = &holder == &first ? second : first;
  EXPECT_EQ(holder.Figures().leases_held, 1u);
  EXPECT_EQ(other.Figures().leases_held, 0u);
  EXPECT_EQ(Sql("SELECT holder FROM storage_leases"), holder.Holder() + "\n");
  ASSERT_TRUE(Eventually([&] { return LiveCount() == "50\n"; })) << LiveCount();
  // Checked after all 50 files are in the catalogue, so the holder alone must have brought them
  // in.
  EXPECT_EQ(other.Figures().rescans + other.Figures().syncs, 0u) << "the other instance applied changes";

  holder.Stop();
  EXPECT_TRUE(Eventually([&] { return StateOf(other) == files::WatchState::kWatching; }));
  Write(root_.Media() / "new" / "after.txt");
  EXPECT_TRUE(Eventually([&] { return LiveCount() == "51\n"; })) << LiveCount();
  EXPECT_EQ(Duplicates(), "0\n");
}

TEST_F(Instances, HolderThatVanishesWithoutReleasingIsReplacedOnceItsLeaseExpires) {
  files::StorageWatcher& first = Instance(Quick());
  ASSERT_TRUE(Eventually([&] { return StateOf(first) == files::WatchState::kWatching; }));
  // Its lease row stays as a crashed instance leaves it; the watcher itself stops.
  first.Stop();
  // A lease in a foreign name that runs out in one second and that nobody renews. `NOW(3)` keeps
  // milliseconds, so the term is not shortened by rounding.
  Sql("INSERT INTO storage_leases VALUES (" + std::to_string(storage_.base.ID) +
      ", 'crashed', NOW(3) + INTERVAL 1 SECOND)");
  files::StorageWatcher& second = Instance(Quick());
  // The second instance has to be seen respecting the lease before it takes over; without this
  // step, ignoring the row altogether would pass as well.
  ASSERT_TRUE(Eventually([&] { return StateOf(second) == files::WatchState::kNotHolder; }));
  EXPECT_TRUE(Eventually([&] { return StateOf(second) == files::WatchState::kWatching; }));
  EXPECT_EQ(Sql("SELECT holder FROM storage_leases"), second.Holder() + "\n");
}

TEST_F(Instances, LostLeaseStopsTheWatchAtOnce) {
  files::StorageWatcher& w = Instance(Quick());
  ASSERT_TRUE(Eventually([&] { return StateOf(w) == files::WatchState::kWatching; }));
  // One directory, one watch: `Media` has no folders below it here.
  ASSERT_EQ(w.Figures().watches, 1u);
  // Taken over behind its back, as an instance that saw the lease expire would.
  Sql("UPDATE storage_leases SET holder = 'another', expires_at = NOW(3) + INTERVAL 1 HOUR");
  EXPECT_TRUE(Eventually([&] { return StateOf(w) == files::WatchState::kNotHolder; }));
  EXPECT_EQ(w.Figures().watches, 0u);
  EXPECT_EQ(w.Figures().leases_held, 0u);
  // The foreign lease runs for an hour, so it cannot expire during the test, and any other name
  // here would mean it was overwritten.
  EXPECT_EQ(Sql("SELECT holder FROM storage_leases"), "another\n") << "it took the lease back";
}

TEST_F(Instances, NoDuplicatesWhateverInterleavesWithTheWatchers) {
  // Three instances watching, and API scans of a fourth racing their syncs while files keep coming.
  files::StorageWatcher& a = Instance(Quick());
  files::StorageWatcher& b = Instance(Quick());
  files::StorageWatcher& c = Instance(Quick());
  const std::unique_ptr<app::Database> scanner = Connect();
  const files::StorageOptions route = Route(*scanner);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Spreads 300 files over the folders `d0` to `d6`; number 8, for example, becomes `d1/8.txt`.
    // Each number is used once, so exactly 300 live records are expected.
    for (int i = 0; i < 300; ++i) Write(root_.Media() / ("d" + std::to_string(i % 7)) / (std::to_string(i) + ".txt"));
    writing = false;
  });
  // As the scan route does; busy while a watcher's sync runs.
  int scans = 0;
  // Scans go on while files are still being written and until three have completed. A busy answer
  // is allowed but not counted, so the API side really gets its turns.
  while (writing || scans < 3) {
    const files::SyncOutcome outcome = files::SyncStorage(scanner->Mapper(), route, storage_, "");
    ASSERT_TRUE(outcome.status == files::SyncStatus::kDone || outcome.status == files::SyncStatus::kBusyElsewhere)
        << outcome.problem;
    if (outcome.status == files::SyncStatus::kDone) ++scans;
  }
  writer.join();
  EXPECT_TRUE(Eventually([&] { return LiveCount() == "300\n"; })) << LiveCount();
  EXPECT_EQ(Duplicates(), "0\n");
  std::size_t holders = 0;
  // Summed over all three because any of them may hold the lease; with one storage the total has
  // to be 1.
  for (files::StorageWatcher* w : {&a, &b, &c}) holders += w->Figures().leases_held;
  EXPECT_EQ(holders, 1u);
}

TEST_F(Instances, RunningOutOfWatchesFallsBackToRescans) {
  files::WatchOptions options = Quick();
  options.rescan_interval = 1s;
  // Stands in for `inotify_add_watch` and fails as the real call does when the user's limit of
  // watches is reached: -1 with `errno` set to `ENOSPC`.
  options.tree.add_watch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  // Set up before the instance starts, so that its very first message is captured.
  CapturedLog log(log::Standard());
  files::StorageWatcher& w = Instance(options);
  ASSERT_TRUE(Eventually([&] { return StateOf(w) == files::WatchState::kRescanning; }));
  Write(root_.Media() / "x" / "late.txt");
  EXPECT_TRUE(Eventually([&] { return LiveCount() == "1\n"; })) << LiveCount();
  // Several rescans have to pass before the log is read, giving a repeated message the chance to
  // show up.
  EXPECT_TRUE(Eventually([&] { return w.Figures().rescans >= 3; }));
  const std::string text = log.Text();
  const std::string said = "no inotify watches left";
  EXPECT_NE(text.find(said), std::string::npos) << text;
  // The first and the last occurrence are at the same position only if the text appears once.
  EXPECT_EQ(text.find(said), text.rfind(said)) << "said more than once:\n" << text;
}

TEST_F(Instances, RemoteFileSystemIsRescannedInsteadOfWatched) {
  files::WatchOptions options = Quick();
  options.rescan_interval = 1s;
  options.file_system_type = [](const std::string&) { return std::int64_t{0x6969}; };  // NFS
  CapturedLog log(log::Standard());
  files::StorageWatcher& w = Instance(options);
  ASSERT_TRUE(Eventually([&] { return StateOf(w) == files::WatchState::kRescanning; }));
  EXPECT_EQ(w.Figures().watches, 0u);
  Write(root_.Media() / "from-elsewhere.txt");
  EXPECT_TRUE(Eventually([&] { return LiveCount() == "1\n"; })) << LiveCount();
  EXPECT_THAT(log.Text(),
              ::testing::HasSubstr("is on a file system whose changes cannot be watched: rescanning it every 1 s"));
}

TEST_F(Instances, WatchingResumesOnceWatchesAreFreed) {
  // Shared with the callback, because the watcher is destroyed in `TearDown`, after the locals of
  // the test body are gone. Atomic, since the test changes it while the watcher may be reading it.
  auto exhausted = std::make_shared<std::atomic<bool>>(true);
  files::WatchOptions options = Quick();
  options.rescan_interval = 1s;
  options.tree.add_watch = [exhausted](int fd, const char* path, std::uint32_t mask) {
    if (*exhausted) {
      errno = ENOSPC;
      return -1;
    }
    // Once the flag is cleared, calls go to the real inotify, so the file written below is noticed
    // by a real watch.
    return ::inotify_add_watch(fd, path, mask);
  };
  files::StorageWatcher& w = Instance(options);
  ASSERT_TRUE(Eventually([&] { return StateOf(w) == files::WatchState::kRescanning; }));
  *exhausted = false;
  EXPECT_TRUE(Eventually([&] { return StateOf(w) == files::WatchState::kWatching; }));
  Write(root_.Media() / "watched.txt");
  EXPECT_TRUE(Eventually([&] { return LiveCount() == "1\n"; })) << LiveCount();
  EXPECT_EQ(w.Figures().watches, 1u);
}

TEST_F(Instances, TurnedOffWatchesNothingAndTakesNoLease) {
  files::WatchOptions options = Quick();
  options.enabled = false;
  files::StorageWatcher& w = Instance(options);
  // Waits until the storage is listed, because `StateOf` gives `kOff` for an empty list too and
  // the next check would pass before the watcher had done anything.
  ASSERT_TRUE(Eventually([&] { return !w.States().empty(); }));
  EXPECT_EQ(StateOf(w), files::WatchState::kOff);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM storage_leases"), "0\n");
}

}  // namespace
}  // namespace velk::testing
