/*
 * Runs the mapper against a real database server and checks the SQL it sends, the rows it leaves
 * and the errors it returns and logs. A fixture test gets a scratch database and a pool of one
 * connection, so its statements can be picked from the server's general log by connection id. Mark
 * sets the point from which Sent and Prepared report, which keeps setup out of the expectations.
 * Root changes and reads rows over a different connection, outside that filter. Time comes from
 * now_, which tests move by hand, and the error log goes to a pipe that ErrorLog empties.
 */
#include "platform/orm/db.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "files/records.hpp"
#include "tests/platform/sql/peak_memory.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/test_database.hpp"

namespace velk::orm {
namespace {

using files::File;
using files::Storage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kRoot = "/go/src/app/dev/files/";

// The result is dereferenced unchecked, so the arguments must form a local time the conversion
// accepts.
time::Time Local(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos = 0) {
  return *time::Time::FromLocalCivil(time::CivilTime{year, month, day, hour, minute, second, nanos});
}

// Gives the form in which the server prints a timestamp, in local time and without the fraction: a
// time with 750,000,000 nanoseconds reads the same as the whole second. A four-digit year takes 19
// characters, well within the buffer.
std::string LocalText(const time::Time& t) {
  const time::CivilTime c = t.InLocal().Civil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

// A scratch database per test, one pooled connection whose general-log entries the test reads, a fixed clock and
// the mapper error log in a pipe.
class OrmDatabase : public ::testing::Test {
 protected:
  // The database has to exist before OpenAs, which names it in the connection options. The log
  // pipe is non-blocking so that reading it ends when it is empty.
  void SetUp() override {
    database_ = velk::testing::CreateScratchDatabase("orm");
    OpenAs(velk::testing::TestDatabase().user, velk::testing::TestDatabase().password);
    ASSERT_EQ(pipe2(log_fds_, O_NONBLOCK), 0);
    SetErrorLogOutput(log_fds_[1]);
  }

  // The order matters: pending log entries go out and the output is turned back to standard output
  // before the pipe closes, or the log would write to a closed descriptor. The connection is given
  // up before its database is dropped.
  void TearDown() override {
    FlushErrorLog();
    SetErrorLogOutput(STDOUT_FILENO);
    close(log_fds_[0]);
    close(log_fds_[1]);
    db_.reset();
    pool_.reset();
    velk::testing::RunAsRoot("DROP DATABASE IF EXISTS `" + database_ + "`");
  }

  // Also serves to change the user in the middle of a test. The old pool goes with its connection,
  // connection_id_ follows the new one, and the mark is set again because log positions are
  // counted per connection.
  void OpenAs(const std::string& user, const std::string& password) {
    // The DB works on the pool it was built with, so it has to go first.
    db_.reset();
    pool_.reset();
    const velk::testing::TestServer& server = velk::testing::TestDatabase();
    sql::Options options;
    options.host = server.host;
    options.port = server.port;
    options.user = user;
    options.password = password;
    options.database = database_;
    sql::PoolOptions limits;
    // With a single connection, everything db_ sends carries the one id noted below; a second
    // connection would escape the log filter.
    limits.max_open = 1;
    pool_ = std::make_unique<sql::Pool>(options, limits);
    sql::PooledConnection conn;
    const sql::DbError err = pool_->Acquire(conn);
    ASSERT_FALSE(err) << err.Message();
    connection_id_ = conn->ServerId();
    // Handed back at once: the pool has no other connection to give to db_.
    conn.Release();
    db_ = std::make_unique<DB>(*pool_);
    // Reads now_ at the time of the call, so a test moves the clock by assigning to the member.
    db_->SetClock([this] { return now_; });
    Mark();
  }

  // Later calls of Sent and Prepared see only what was logged after this.
  void Mark() { mark_ = velk::testing::LoggedStatements(connection_id_).size(); }

  // The mark is a count of entries already logged. Bounding it by the current size keeps the range
  // valid, and the result empty, should the log hold fewer entries than before.
  std::vector<velk::testing::LoggedStatement> Since() const {
    auto all = velk::testing::LoggedStatements(connection_id_);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
  }
  // The statements run: plain queries and executions (values filled in by the server's log).
  std::vector<std::string> Sent() const {
    // A statement with parameters shows up twice in the log, once as prepared and once as
    // executed; only the execution counts here, so a repeated statement is listed each time it
    // runs.
    std::vector<std::string> out;
    for (auto& s : Since())
      if (s.command == "Query" || s.command == "Execute") out.push_back(s.text);
    return out;
  }
  // The texts prepared, with their placeholders.
  std::vector<std::string> Prepared() const {
    // Shorter than Sent when a prepared statement is reused, which is how tests see that it was
    // not prepared again.
    std::vector<std::string> out;
    for (auto& s : Since())
      if (s.command == "Prepare") out.push_back(s.text);
    return out;
  }

  // Flushing first brings entries still on their way into the pipe. Reading uses them up, so a
  // second call returns only what was logged since.
  std::string ErrorLog() {
    FlushErrorLog();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(log_fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  // Selects the scratch database first, so statements can name tables without a prefix. The result
  // is text with a tab between columns and a line end after each row, the form the expectations
  // are written in.
  std::string Root(const std::string& statement) {
    return velk::testing::RunAsRoot("USE `" + database_ + "`;\n" + statement);
  }

  // This and the two functions below build the text as the server logs an execution, with the
  // values in place of the placeholders.
  std::string TableQuery(const std::string& table) const {
    return "SELECT count(*) FROM INFORMATION_SCHEMA.TABLES WHERE table_schema = '" + database_ +
           "' AND table_name = '" + table + "'";
  }
  std::string ColumnQuery(const std::string& table, const std::string& column) const {
    return "SELECT count(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE table_schema = '" + database_ +
           "' AND table_name = '" + table + "' AND column_name = '" + column + "'";
  }
  std::string IndexQuery(const std::string& table) const {
    return "SELECT count(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE table_schema = '" + database_ +
           "' AND table_name = '" + table + "' AND index_name = 'idx_" + table + "_deleted_at'";
  }

  // Moves the mark past the migration, so that a test starts with no statements to account for.
  void Migrate() {
    const error::Error err = db_->AutoMigrate<File, Storage>();
    ASSERT_FALSE(err) << err.Message();
    Mark();
  }

  std::string database_;
  std::unique_ptr<sql::Pool> pool_;
  std::unique_ptr<DB> db_;
  std::uint64_t connection_id_ = 0;
  std::size_t mark_ = 0;
  // A whole second, because the timestamp columns keep no fraction and a value read back has to
  // equal this one.
  time::Time now_ = Local(2024, 3, 10, 14, 15, 16);
  int log_fds_[2] = {-1, -1};
};

// Compared character by character, so the blank before the comma ahead of PRIMARY KEY matters. The
// Storage member of a File has no column of its own; only storage_id stands for it.
const char* kCreateFiles =
    "CREATE TABLE `files` (`id` int unsigned AUTO_INCREMENT,`created_at` timestamp NULL,`updated_at` timestamp "
    "NULL,`deleted_at` timestamp NULL,`storage_id` int unsigned,`relative_path` varchar(255),`file_type` int , "
    "PRIMARY KEY (`id`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
// The server's general log drops what ends a statement text (blanks, ";"); the exact texts sent are checked by the
// statement-text tests.
const char* kCreateFilesIndex = "CREATE INDEX idx_files_deleted_at ON `files`(deleted_at)";
const char* kCreateStoragesIndex = "CREATE INDEX idx_storages_deleted_at ON `storages`(deleted_at)";
const char* kCreateStorages =
    "CREATE TABLE `storages` (`id` int unsigned AUTO_INCREMENT,`created_at` timestamp NULL,`updated_at` timestamp "
    "NULL,`deleted_at` timestamp NULL,`absolute_path` varchar(255) , PRIMARY KEY (`id`)) DEFAULT CHARSET=utf8mb4 "
    "COLLATE=utf8mb4_general_ci";

// Each table takes six statements: the database name, whether the table exists, its creation, the
// name again, whether the index exists, and its creation.
TEST_F(OrmDatabase, MigrationOfAnEmptyDatabaseSendsTwelveStatements) {
  ASSERT_FALSE((db_->AutoMigrate<File, Storage>()));
  EXPECT_THAT(Sent(), ElementsAre("SELECT DATABASE()", TableQuery("files"), kCreateFiles, "SELECT DATABASE()",
                                  IndexQuery("files"), kCreateFilesIndex, "SELECT DATABASE()", TableQuery("storages"),
                                  kCreateStorages, "SELECT DATABASE()", IndexQuery("storages"), kCreateStoragesIndex));
  // Four existence checks ran, but the second table reuses the two statements prepared for the
  // first.
  EXPECT_THAT(Prepared(), ElementsAre(std::string(kTableExists), std::string(kIndexExists)));
  // Asks the server itself for the outcome, so the test does not rest on the statement texts
  // alone. It reports its default display widths, hence int(10) for int unsigned and int(11) for
  // int.
  EXPECT_EQ(Root("SELECT table_name, column_name, column_type, is_nullable FROM information_schema.columns WHERE "
                 "table_schema = DATABASE() ORDER BY table_name, ordinal_position"),
            "files\tid\tint(10) unsigned\tNO\n"
            "files\tcreated_at\ttimestamp\tYES\n"
            "files\tupdated_at\ttimestamp\tYES\n"
            "files\tdeleted_at\ttimestamp\tYES\n"
            "files\tstorage_id\tint(10) unsigned\tYES\n"
            "files\trelative_path\tvarchar(255)\tYES\n"
            "files\tfile_type\tint(11)\tYES\n"
            "storages\tid\tint(10) unsigned\tNO\n"
            "storages\tcreated_at\ttimestamp\tYES\n"
            "storages\tupdated_at\ttimestamp\tYES\n"
            "storages\tdeleted_at\ttimestamp\tYES\n"
            "storages\tabsolute_path\tvarchar(255)\tYES\n");
  EXPECT_EQ(Root("SELECT table_name, index_name, column_name FROM information_schema.statistics WHERE "
                 "table_schema = DATABASE() ORDER BY table_name, index_name"),
            "files\tidx_files_deleted_at\tdeleted_at\nfiles\tPRIMARY\tid\n"
            "storages\tidx_storages_deleted_at\tdeleted_at\nstorages\tPRIMARY\tid\n");
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(OrmDatabase, SecondMigrationOnlyAsks) {
  Migrate();
  ASSERT_FALSE((db_->AutoMigrate<File, Storage>()));
  std::vector<std::string> expected = {"SELECT DATABASE()", TableQuery("files")};
  // "storage" is the associated record and not a column. The migration asks for it all the same,
  // and its absence must not lead to an ALTER TABLE.
  for (const char* column :
       {"id", "created_at", "updated_at", "deleted_at", "storage", "storage_id", "relative_path", "file_type"}) {
    expected.push_back("SELECT DATABASE()");
    expected.push_back(ColumnQuery("files", column));
  }
  expected.insert(expected.end(),
                  {"SELECT DATABASE()", IndexQuery("files"), "SELECT DATABASE()", TableQuery("storages")});
  for (const char* column : {"id", "created_at", "updated_at", "deleted_at", "absolute_path"}) {
    expected.push_back("SELECT DATABASE()");
    expected.push_back(ColumnQuery("storages", column));
  }
  expected.insert(expected.end(), {"SELECT DATABASE()", IndexQuery("storages")});
  // That makes 34 statements in all: 20 for files with its eight names and 14 for storages with
  // its five. None of them changes the schema.
  EXPECT_THAT(Sent(), ElementsAreArray(expected));
}

TEST_F(OrmDatabase, MissingColumnIsAddedAndWrongTypeKept) {
  // Differs from the record in three ways: relative_path has the wrong type, file_type is missing,
  // and there is no index on deleted_at.
  Root(
      "CREATE TABLE files (id int unsigned AUTO_INCREMENT, created_at timestamp NULL, updated_at timestamp NULL, "
      "deleted_at timestamp NULL, storage_id int unsigned, relative_path int, PRIMARY KEY (id))");
  Mark();
  ASSERT_FALSE(db_->AutoMigrate<File>());
  const std::vector<std::string> sent = Sent();
  std::vector<std::string> changes;
  // A prefix test: what does not begin with SELECT is a schema change.
  for (const std::string& s : sent)
    if (s.rfind("SELECT", 0) != 0) changes.push_back(s);
  EXPECT_THAT(changes, ElementsAre("ALTER TABLE `files` ADD `file_type` int", kCreateFilesIndex));
  // relative_path stays int(11) although the record asks for varchar(255): an existing column is
  // not altered.
  EXPECT_EQ(Root("SELECT column_name, column_type FROM information_schema.columns WHERE table_schema = DATABASE() "
                 "AND table_name = 'files' AND column_name IN ('relative_path', 'file_type') ORDER BY "
                 "ordinal_position"),
            "relative_path\tint(11)\nfile_type\tint(11)\n");
}

TEST_F(OrmDatabase, FailedCreateTableStopsEverySchemaChange) {
  // Accounts belong to the whole server and not to the scratch database, so process and connection
  // id keep test runs at the same time apart.
  const std::string user = "ro_" + std::to_string(getpid()) + "_" + std::to_string(connection_id_);
  // The right to SELECT is enough for the existence checks, so the first statement to be refused
  // is CREATE TABLE.
  velk::testing::RunAsRoot("CREATE USER '" + user +
                           "'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING "
                           "PASSWORD('pw'); GRANT SELECT ON `" +
                           database_ + "`.* TO '" + user + "'@'127.0.0.1';");
  OpenAs(user, "pw");
  const error::Error err = db_->AutoMigrate<File, Storage>();
  // Removed before the first assertion, so that a failing test does not leave the account on the
  // server.
  velk::testing::RunAsRoot("DROP USER '" + user + "'@'127.0.0.1'");
  ASSERT_TRUE(err);
  EXPECT_THAT(std::string(err.Message()), ::testing::StartsWith("Error 1142: CREATE command denied"));
  // After the refused CREATE TABLE the checks still run for both tables, but neither an index nor
  // the second table is attempted.
  EXPECT_THAT(Sent(), ElementsAre("SELECT DATABASE()", TableQuery("files"), kCreateFiles, "SELECT DATABASE()",
                                  IndexQuery("files"), "SELECT DATABASE()", TableQuery("storages"), "SELECT DATABASE()",
                                  IndexQuery("storages")));
  const std::string log = ErrorLog();
  // The search is tied to position 0, so the log has to begin with this entry. The one below
  // starts at 2, past the entry's own line break, and would find a second entry.
  EXPECT_EQ(log.rfind("\r\n\x1b[35m(" + std::string(err.Message()) + ")\x1b[0m \n", 0), 0u) << log;
  EXPECT_EQ(log.find("\r\n", 2), std::string::npos) << "one entry only: " << log;
}

TEST_F(OrmDatabase, TablesHoldAnyUtf8OnALatin1Database) {
  // The tables must not inherit this default. The character set named in CREATE TABLE overrides
  // it, without which the text below could not be stored.
  Root("ALTER DATABASE `" + database_ + "` CHARACTER SET latin1 COLLATE latin1_swedish_ci");
  Migrate();
  EXPECT_EQ(Root("SELECT table_name, table_collation FROM information_schema.tables WHERE table_schema = "
                 "DATABASE() ORDER BY table_name"),
            "files\tutf8mb4_general_ci\nstorages\tutf8mb4_general_ci\n");
  Storage storage;
  storage.AbsolutePath = "/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\x81/";  // beyond Latin-1, and beyond three bytes
  ASSERT_FALSE(db_->Create(storage));
  Storage read;
  ASSERT_FALSE(db_->First(read, Condition{"id = ?", {storage.base.ID}}));
  EXPECT_EQ(read.AbsolutePath, storage.AbsolutePath);
}

TEST_F(OrmDatabase, UpdateWritesOnlyTheGivenColumnsOfTheLiveRowAndReadsItBack) {
  Migrate();
  // Row 1 is live and row 2 soft-deleted. Their old timestamps make it visible which columns the
  // update touched.
  Root(
      "INSERT INTO files (id, created_at, updated_at, deleted_at, storage_id, relative_path, file_type) VALUES "
      "(1, '2001-02-03 04:05:06', '2001-02-03 04:05:06', NULL, 1, 'a', 1), "
      "(2, '2001-02-03 04:05:06', '2001-02-03 04:05:06', '2020-01-01 00:00:00', 1, 'gone', 0)");
  Mark();
  File file;
  file.RelativePath = "stale";
  ASSERT_FALSE(db_->Update(file, 1, {{"FileType", sql::Value(std::int64_t{3})}}));
  EXPECT_EQ(file.base.ID, 1u);
  EXPECT_EQ(file.RelativePath, "a") << "the row as stored, not what the caller held";
  EXPECT_EQ(file.FileType, 3);
  EXPECT_EQ(file.base.CreatedAt, Local(2001, 2, 3, 4, 5, 6));
  EXPECT_EQ(file.base.UpdatedAt, now_);
  const std::string read_back =
      "SELECT * FROM `files`  WHERE `files`.`deleted_at` IS NULL AND `files`.`id` = 1 ORDER BY `files`.`id` ASC "
      "LIMIT 1";
  // The update and the read share one transaction, so the record returned is the row as this
  // update left it. updated_at is added to the columns the caller gave.
  EXPECT_THAT(Sent(), ElementsAre("START TRANSACTION",
                                  "UPDATE `files` SET `file_type` = 3, `updated_at` = '" + LocalText(now_) +
                                      "' WHERE `files`.`deleted_at` IS NULL AND `files`.`id` = 1",
                                  read_back, "COMMIT"));

  // The same values in the same second change no row; the row is still there and read back.
  Root("UPDATE files SET relative_path = 'changed elsewhere' WHERE id = 1");
  File again;
  // The server counts changed rows, and here there are none. A mapper that took the count alone as
  // proof would report the row as missing; the read inside the transaction settles it.
  ASSERT_FALSE(db_->Update(again, 1, {{"FileType", sql::Value(std::int64_t{3})}}));
  EXPECT_EQ(again.RelativePath, "changed elsewhere");

  Mark();
  File gone;
  // Row 2 is soft-deleted and row 9 does not exist; the caller gets the same answer for both, and
  // the record it passed stays untouched.
  EXPECT_EQ(db_->Update(gone, 2, {{"FileType", sql::Value(std::int64_t{2})}}).Message(), "record not found");
  EXPECT_EQ(db_->Update(gone, 9, {{"RelativePath", sql::Value("x")}}).Message(), "record not found");
  EXPECT_EQ(gone.base.ID, 0u);
  EXPECT_EQ(Root("SELECT id, file_type, relative_path FROM files ORDER BY id"),
            "1\t3\tchanged elsewhere\n2\t0\tgone\n");
  EXPECT_EQ(ErrorLog(), "") << "not-found is never logged";

  Mark();
  // Three kinds of field that cannot be written: the key, an associated record without a column,
  // and a name the record lacks.
  for (const char* field : {"ID", "Storage", "Nope"}) {
    const error::Error err = db_->Update(gone, 1, {{field, sql::Value(std::uint64_t{5})}});
    EXPECT_EQ(err.Message(), "update of files: no writable column for field " + std::string(field));
  }
  EXPECT_THAT(Sent(), IsEmpty()) << "a field without a column sends nothing";
  EXPECT_THAT(ErrorLog(), HasSubstr("no writable column for field Nope"));
}

TEST_F(OrmDatabase, ReadsSkipSoftDeletedRowsAndOneRecordReadsReportNotFound) {
  Migrate();
  // SELECT * returns this column too, although no field matches it; reading has to skip it without
  // shifting the others.
  Root("ALTER TABLE files ADD note varchar(10) DEFAULT 'unmapped'");
  Root(
      "INSERT INTO files (id, storage_id, relative_path, file_type, deleted_at) VALUES (1, 0, 'live', 2, NULL), "
      "(2, 0, 'gone', 0, '2020-01-01 00:00:00')");
  Mark();

  std::vector<File> files;
  ASSERT_FALSE(db_->Find(files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].base.ID, 1u);
  EXPECT_EQ(files[0].RelativePath, "live");
  EXPECT_EQ(files[0].FileType, 2);
  EXPECT_TRUE(files[0].base.CreatedAt.IsZero()) << "NULL reads as the zero time";
  EXPECT_FALSE(files[0].base.DeletedAt.has_value());

  File one;
  ASSERT_FALSE(db_->First(one, Condition{"id = ?", {"1"}}));
  EXPECT_EQ(one.RelativePath, "live");

  // The soft-deleted row and the missing one must be indistinguishable to the caller.
  for (const char* id : {"2", "999"}) {
    File missing;
    const error::Error err = db_->First(missing, Condition{"id = ?", {id}});
    EXPECT_EQ(err.Message(), "record not found") << id;
  }
  // Any value but the expected 1 would do: it shows that the call sets the count.
  std::uint64_t affected = 7;
  ASSERT_FALSE(db_->SoftDelete<File>(sql::Value("1"), &affected));
  EXPECT_EQ(affected, 1u);
  // The vector still holds the record found before, so an empty result shows that Find replaces
  // its contents and does not append.
  ASSERT_FALSE(db_->Find(files));
  EXPECT_THAT(files, IsEmpty());

  const std::string head = "SELECT * FROM `files`  WHERE `files`.`deleted_at` IS NULL";
  EXPECT_THAT(Sent(),
              ElementsAre(head, head + " AND ((id = '1'))", head + " AND ((id = '2'))", head + " AND ((id = '999'))",
                          "UPDATE `files` SET `deleted_at` = '" + LocalText(now_) +
                              "' WHERE `files`.`deleted_at` IS NULL AND `files`.`id` = '1'",
                          head));
  // The three First calls share one prepared statement, as their text differs only in the value.
  // The plain Find has no parameter and is sent without being prepared.
  EXPECT_THAT(Prepared(), ElementsAre(head + " AND ((id = ?))", Table<File>().soft_delete_by_key));
  EXPECT_EQ(ErrorLog(), "") << "not-found is never logged";
}

TEST_F(OrmDatabase, PreloadBindsEachKeyOnceAndLeavesOthersEmpty) {
  Migrate();
  Root(
      "INSERT INTO storages (id, absolute_path, deleted_at) VALUES (1, '/a/', NULL), (2, '/b/', NULL), "
      "(3, '/gone/', '2020-01-01 00:00:00')");
  Mark();
  std::vector<File> files(5);
  // Chosen to cover a repeated key (2), a record without an association (0) and a soft-deleted
  // target (3).
  const std::uint64_t keys[] = {2, 1, 0, 2, 3};
  for (std::size_t i = 0; i < files.size(); ++i) files[i].StorageID = keys[i];

  ASSERT_FALSE(db_->Preload(files, "Storage"));
  EXPECT_EQ(files[0].Storage.AbsolutePath, "/b/");
  EXPECT_EQ(files[1].Storage.AbsolutePath, "/a/");
  EXPECT_EQ(files[1].Storage.base.ID, 1u);
  EXPECT_EQ(files[2].Storage.base.ID, 0u);
  EXPECT_EQ(files[3].Storage.AbsolutePath, "/b/");
  EXPECT_EQ(files[4].Storage.base.ID, 0u) << "a soft-deleted storage is not read";
  EXPECT_THAT(Prepared(), ElementsAre("SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND "
                                      "((`id` IN (?,?,?)))"));
  // The keys 2, 1, 0, 2, 3 become 2, 1, 3: zero is left out, the second 2 is dropped, and the
  // order of first appearance stays. Both files with key 2 still receive the record.
  EXPECT_THAT(Sent(), ElementsAre("SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND "
                                  "((`id` IN (2,1,3)))"));

  Mark();
  // Zero means no association, so no key is left to ask for.
  for (File& f : files) f.StorageID = 0;
  ASSERT_FALSE(db_->Preload(files, "Storage"));
  EXPECT_THAT(Sent(), IsEmpty()) << "no key, no statement";
}

TEST_F(OrmDatabase, PreloadSplitsBeyondTenThousandKeys) {
  Migrate();
  // One row in each batch: key 1 falls in the first and key 10,001 is alone in the second. The
  // keys between them find nothing.
  Root("INSERT INTO storages (id, absolute_path) VALUES (1, '/first/'), (10001, '/last/')");
  Mark();
  std::vector<File> files(10'002);
  // Indexes 0 to 10,000 get the keys 1 to 10,001, one more than a statement takes; the last file
  // repeats key 1.
  for (std::size_t i = 0; i < files.size(); ++i) files[i].StorageID = i < 10'001 ? i + 1 : 1;

  ASSERT_FALSE(db_->Preload(files, "Storage"));
  EXPECT_EQ(files[0].Storage.AbsolutePath, "/first/");
  EXPECT_EQ(files[10'000].Storage.AbsolutePath, "/last/");
  // This file comes after the batch boundary but its key was read in the first batch, so results
  // have to reach records anywhere in the vector.
  EXPECT_EQ(files[10'001].Storage.AbsolutePath, "/first/");
  // Key 6 has no row, and the associated record stays empty without an error.
  EXPECT_EQ(files[5].Storage.base.ID, 0u);
  const std::string head = "SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND ((";
  EXPECT_THAT(Prepared(), ElementsAre(head + InCondition("id", 10'000) + "))", head + "`id` IN (?)))"));
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr("((`id` IN (1,2,3,"));
  EXPECT_THAT(sent[0], HasSubstr(",9999,10000)))"));
  EXPECT_EQ(sent[1], head + "`id` IN (10001)))");
}

// The streamed list read sends the text of Find; the key read the statement of Preload, keys in the given order.
TEST_F(OrmDatabase, ForEachAndFindByKeysSendTheStatementsOfFindAndPreload) {
  Migrate();
  Root(
      "INSERT INTO storages (id, absolute_path) VALUES (1, '/a/'), (2, '/b/');"
      "INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (1, 2, 'x', 1), (2, 1, 'y', 2), "
      "(3, 2, 'z', 3)");
  Mark();
  std::vector<std::string> seen;
  // Neither condition nor ordering: the text has to equal that of Find, soft-delete filter
  // included.
  ASSERT_FALSE(db_->ForEach<File>(Condition{}, std::nullopt, [&](const File& f) {
    seen.push_back(std::to_string(f.base.ID) + f.RelativePath + std::to_string(f.FileType));
  }));
  EXPECT_THAT(seen, ElementsAre("1x1", "2y2", "3z3"));
  std::vector<Storage> storages;
  // The order 2, 1 shows that the keys are bound as given and not sorted.
  ASSERT_FALSE(db_->FindByKeys(std::vector<sql::Value>{sql::Value(2u), sql::Value(1u)}, storages));
  ASSERT_EQ(storages.size(), 2u);
  const std::string files_head = "SELECT * FROM `files`  WHERE `files`.`deleted_at` IS NULL";
  EXPECT_THAT(Sent(), ElementsAre(files_head,
                                  "SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND "
                                  "((`id` IN (2,1)))"));

  Mark();
  seen.clear();
  // Files 2 and 3 match the condition; ordering by id with a limit of 1 leaves file 2, whose path
  // is "y".
  ASSERT_FALSE(db_->ForEach<File>(Condition{"`id` > ?", {sql::Value(1u)}}, Ordering{"id", 1, {}},
                                  [&](const File& f) { seen.push_back(f.RelativePath); }));
  EXPECT_THAT(seen, ElementsAre("y"));
  // The limit is bound as a parameter, so statements that differ only in it have the same text.
  EXPECT_THAT(Prepared(), ElementsAre(files_head + " AND ((`id` > ?)) ORDER BY `id` LIMIT ?"));
}

TEST_F(OrmDatabase, ForEachWithParametersHoldsOneRowAtATime) {
  Migrate();
  constexpr std::uint64_t kFiles = 100000;
  // Reads from a table of the server's sequence engine, which yields the numbers 1 to 100,000.
  // storage_id alternates between 2 and 1, so the condition below matches all of the rows.
  Root(
      "INSERT INTO files (storage_id, relative_path, file_type) SELECT 1 + seq % 2, 'p', seq % 7"
      " FROM seq_1_to_100000");
  // Without a limit: every live file of both storages, a result of over 30 MiB were it stored whole.
  velk::testing::RestartPeakResident();
  // Taken after the peak was reset, so memory used by earlier tests does not hide growth during
  // the read.
  const long before = velk::testing::PeakResidentKiB();
  ASSERT_GT(before, 0);
  std::uint64_t seen = 0;
  std::uint64_t last_id = 0;
  ASSERT_FALSE(db_->ForEach<File>(Condition{"`storage_id` IN (?, ?)", {sql::Value(1u), sql::Value(2u)}}, std::nullopt,
                                  [&](const File& f) {
                                    ++seen;
                                    last_id = f.base.ID;
                                  }));
  const long growth = velk::testing::PeakResidentKiB() - before;
  EXPECT_EQ(seen, kFiles);
  // The table was empty, so ids run from 1 to the number of rows, and the last row handed over
  // carries the highest.
  EXPECT_EQ(last_id, kFiles);
  // 4 MiB leaves room for buffers yet is far below the 30 MiB a stored result would need.
  EXPECT_LT(growth, 4096) << "KiB more at the peak while reading";
  // The pool's one connection takes the next statement.
  File last;
  // Works only if the streamed result was read to its end and the connection went back to the
  // pool. The row expected is the last one, with file_type 100,000 % 7 = 5.
  ASSERT_FALSE(db_->First(last, Condition{"`id` = ?", {sql::Value(kFiles)}}));
  EXPECT_EQ(last.FileType, static_cast<std::int64_t>(kFiles % 7));
}

// Uses no fixture, since it needs no server: it sets up its own log pipe and a pool whose
// connections cannot succeed.
TEST(OrmUnreachable, EveryOperationReportsTheConnectionErrorAndLogsIt) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  SetErrorLogOutput(fds[1]);
  sql::Options options;
  options.host = "127.0.0.1";
  options.port = 1;  // nothing listens there
  options.user = "velk";
  sql::Pool pool(options);
  DB db(pool);

  std::vector<File> files;
  const error::Error listed = db.Find(files);
  File one;
  const error::Error first = db.First(one, Condition{"id = ?", {"1"}});
  Storage storage;
  const error::Error created = db.Create(storage);
  const error::Error migrated = db.AutoMigrate<File, Storage>();
  // The log is flushed and turned back to standard output before any further assertion, so an
  // early end of the test cannot leave it pointing at the closed pipe.
  FlushErrorLog();
  SetErrorLogOutput(STDOUT_FILENO);
  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  close(fds[1]);

  for (const error::Error* err : {&listed, &first, &created, &migrated}) {
    ASSERT_TRUE(*err);
    // A failed connection must not pass for a missing row, which callers treat as an ordinary
    // answer.
    EXPECT_NE(err->Message(), "record not found");
  }
  EXPECT_TRUE(files.empty());
  std::size_t entries = 0;
  // Counts the marker that opens an entry; going on from one character past each hit keeps the
  // same one from being counted twice.
  for (std::size_t at = log.find("\r\n\x1b[35m("); at != std::string::npos; at = log.find("\r\n\x1b[35m(", at + 1))
    ++entries;
  EXPECT_EQ(entries, 4u) << "one entry per operation; the migration stops at its first CREATE TABLE: " << log;
}

struct SeedCase {
  const char* name;
  int seconds_later;  // of the file's creation after the storage's
  // Whether the transaction that creates the file is expected to read the storage back after
  // updating it.
  bool read_back;

  // GoogleTest prints the parameter of a failing case through this operator.
  friend std::ostream& operator<<(std::ostream& os, const SeedCase& c) { return os << c.name; }
};

class Seeding : public OrmDatabase, public ::testing::WithParamInterface<SeedCase> {};

// Creates a storage and then a file that holds it. Creating the file also writes its associated
// storage, in the same transaction and before the file's own row.
TEST_P(Seeding, SendsTheSequenceOfTheTwoTransactions) {
  Migrate();
  const time::Time created = now_;
  Storage storage;
  storage.AbsolutePath = kRoot;
  ASSERT_FALSE(db_->Create(storage));
  EXPECT_EQ(storage.base.ID, 1u);
  EXPECT_EQ(storage.base.CreatedAt, created);
  EXPECT_EQ(storage.base.UpdatedAt, created);

  // Moves the clock between the two creations, by 0 or 1 second depending on the case.
  now_ = time::Time::FromUnix(created.UnixSeconds() + GetParam().seconds_later, 0, created.OffsetSeconds());
  File file;
  file.RelativePath = "test.txt";
  file.StorageID = storage.base.ID;
  // The embedded record already has a key, so creating the file updates that storage instead of
  // inserting another.
  file.Storage = storage;
  ASSERT_FALSE(db_->Create(file));
  EXPECT_EQ(file.base.ID, 1u);
  EXPECT_EQ(file.StorageID, 1u);
  EXPECT_EQ(file.base.CreatedAt, now_);

  const std::string c = LocalText(created);
  const std::string n = LocalText(now_);
  std::vector<std::string> expected = {
      "START TRANSACTION",
      "INSERT INTO `storages` (`created_at`,`updated_at`,`deleted_at`,`absolute_path`) VALUES ('" + c + "','" + c +
          "',NULL,'" + kRoot + "')",
      "COMMIT", "START TRANSACTION",
      "UPDATE `storages` SET `created_at` = '" + c + "', `updated_at` = '" + n + "', `deleted_at` = NULL, " +
          "`absolute_path` = '" + kRoot + "'  WHERE `storages`.`deleted_at` IS NULL AND `storages`.`id` = 1"};
  std::vector<std::string> prepared = {Table<Storage>().insert_without_key, Table<Storage>().update_whole};
  // In the same second the update writes the values already stored and changes no row, so the
  // mapper reads the row to learn whether it exists. One second later updated_at differs, a row
  // changes, and no read is needed.
  if (GetParam().read_back) {
    expected.push_back(
        "SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND `storages`.`id` = 1 ORDER BY "
        "`storages`.`id` ASC LIMIT 1");
    prepared.push_back(Table<Storage>().first_by_key);
  }
  expected.push_back(
      "INSERT INTO `files` (`created_at`,`updated_at`,`deleted_at`,`storage_id`,`relative_path`,"
      "`file_type`) VALUES ('" +
      n + "','" + n + "',NULL,1,'test.txt',0)");
  expected.push_back("COMMIT");
  prepared.push_back(Table<File>().insert_without_key);
  EXPECT_THAT(Sent(), ElementsAreArray(expected));
  EXPECT_THAT(Prepared(), ElementsAreArray(prepared));
  // Still a single storage: created_at keeps the first time, while updated_at shows the time of
  // the file's creation.
  EXPECT_EQ(Root("SELECT id, created_at, updated_at, absolute_path FROM storages"),
            "1\t" + c + "\t" + n + "\t" + kRoot + "\n");
  EXPECT_EQ(ErrorLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Seeding,
                         ::testing::Values(SeedCase{"same_second", 0, true}, SeedCase{"later_second", 1, false}),
                         velk::testing::CaseName());

// Leaves out Migrate on purpose: without the table, the insert is refused with error 1146.
TEST_F(OrmDatabase, FailedInsertRollsBackAndIsLogged) {
  Storage storage;
  storage.AbsolutePath = kRoot;
  const error::Error err = db_->Create(storage);
  ASSERT_TRUE(err);
  EXPECT_THAT(std::string(err.Message()), HasSubstr("Error 1146"));
  // No key may be left in the record, or the caller would take it for a stored one.
  EXPECT_EQ(storage.base.ID, 0u);
  // A prepare that the server refuses does not reach its general log.
  EXPECT_THAT(Sent(), ElementsAre("START TRANSACTION", "ROLLBACK"));
  EXPECT_THAT(ErrorLog(), HasSubstr("(" + std::string(err.Message()) + ")"));
}

TEST_F(OrmDatabase, SaveUpdatesTheLiveRowAndSetsUpdatedAt) {
  Migrate();
  Storage storage;
  storage.AbsolutePath = "/old/";
  ASSERT_FALSE(db_->Create(storage));
  storage.AbsolutePath = "/new/";
  // A full minute later, so the new updated_at differs from the stored one even in whole seconds.
  now_ = time::Time::FromUnix(now_.UnixSeconds() + 60, 0, now_.OffsetSeconds());
  std::uint64_t affected = 0;
  ASSERT_FALSE(db_->Save(storage, &affected));
  EXPECT_EQ(affected, 1u);
  EXPECT_EQ(storage.base.UpdatedAt, now_);
  Storage read;
  // Read into a fresh record, because the saved one would show the new values even if nothing had
  // reached the table.
  ASSERT_FALSE(db_->First(read, Condition{"id = ?", {storage.base.ID}}));
  EXPECT_EQ(read.AbsolutePath, "/new/");
  EXPECT_EQ(read.base.UpdatedAt, now_);
}

TEST_F(OrmDatabase, SaveOfARecordDeletedMeanwhileWritesNothing) {
  Migrate();
  Storage storage;
  storage.AbsolutePath = "/kept/";
  ASSERT_FALSE(db_->Create(storage));
  std::uint64_t deleted = 0;
  ASSERT_FALSE(db_->SoftDelete<Storage>(sql::Value(storage.base.ID), &deleted));
  ASSERT_EQ(deleted, 1u);
  storage.AbsolutePath = "/changed/";
  // Starts at 7, so that the zero below must come from Save.
  std::uint64_t affected = 7;
  // Save reports no error although nothing was written; the count of affected rows is what tells
  // the caller.
  EXPECT_FALSE(db_->Save(storage, &affected));
  EXPECT_EQ(affected, 0u);
  Storage read;
  // The save must not bring the row back either: the record in memory has no deletion time, and
  // writing it whole would have cleared the stored one.
  EXPECT_EQ(db_->First(read, Condition{"id = ?", {storage.base.ID}}).Message(), "record not found");
}

TEST_F(OrmDatabase, CreateAllForLiveInsertsOnlyWhileTheOwnerIsLive) {
  Migrate();
  Storage live;
  live.AbsolutePath = "/live/";
  ASSERT_FALSE(db_->Create(live));
  Storage gone;
  gone.AbsolutePath = "/gone/";
  ASSERT_FALSE(db_->Create(gone));
  ASSERT_FALSE(db_->SoftDelete<Storage>(sql::Value(gone.base.ID)));
  struct Case {
    const char* name;
    std::uint64_t owner;
    bool inserted;
  };
  // Both kinds of absent owner have to end alike: no file inserted, a not-found error and a
  // rollback.
  for (const Case& c : {Case{"live owner", live.base.ID, true}, Case{"soft-deleted owner", gone.base.ID, false},
                        Case{"no such owner", 999, false}}) {
    std::vector<File> files(2);
    files[0].RelativePath = "a.txt";
    files[1].RelativePath = "b.txt";
    for (File& f : files) f.StorageID = c.owner;
    // Set anew for each case, so that the first statement seen below is the start of this case's
    // transaction.
    Mark();
    const error::Error err = db_->CreateAllForLive<File, Storage>(std::span<File>(files), c.owner);
    EXPECT_EQ(IsRecordNotFound(err), !c.inserted) << c.name << ": " << err.Message();
    // The second file is looked at because its key is set only if the insert got through the whole
    // span.
    EXPECT_EQ(files[1].base.ID != 0, c.inserted) << c.name;
    EXPECT_EQ(Root("SELECT COUNT(*) FROM files WHERE storage_id = " + std::to_string(c.owner)),
              c.inserted ? "2\n" : "0\n")
        << c.name;
    // The owner's row is read under a shared lock in the inserts' transaction, so a delete waits for it.
    const std::vector<std::string> sent = Sent();
    ASSERT_GE(sent.size(), 3u) << c.name;
    EXPECT_EQ(sent.front(), "START TRANSACTION") << c.name;
    EXPECT_THAT(sent[1], HasSubstr("LOCK IN SHARE MODE")) << c.name;
    EXPECT_EQ(sent.back(), c.inserted ? "COMMIT" : "ROLLBACK") << c.name;
  }
  // The two rejected cases returned an error, but a missing owner is an expected answer and is not
  // logged.
  EXPECT_THAT(ErrorLog(), IsEmpty());
}

// What is stored, what must come back, and the offset from UTC in seconds the value read has to
// carry. The offset is a field of its own because a time keeps it besides the instant.
struct RoundTripCase {
  const char* name;
  time::Time sent;
  time::Time read;
  std::int32_t offset;

  friend std::ostream& operator<<(std::ostream& os, const RoundTripCase& c) { return os << c.name; }
};

class TimeRoundTrip : public OrmDatabase, public ::testing::WithParamInterface<RoundTripCase> {};

// A value is stored as its local wall clock and read back as local time. For example, 1527847200
// is 10:00 UTC on 1 June 2018; the column holds 12:00:00, and the time read has an offset of 7200.
TEST_P(TimeRoundTrip, KeepsLocalWallClockInWholeSeconds) {
  Migrate();
  Storage storage;
  // Already set, so Create has to keep it and not put the clock's time in its place.
  storage.base.CreatedAt = GetParam().sent;
  storage.base.DeletedAt.reset();
  ASSERT_FALSE(db_->Create(storage));
  // The fraction is lost only in the table: the winter case still has its 750 milliseconds here,
  // while the row read below has none.
  EXPECT_EQ(storage.base.CreatedAt, GetParam().sent) << "the record in memory keeps its value";
  // Checked in the table itself, since a shift made on writing and undone on reading would not
  // show in the record read back.
  EXPECT_EQ(Root("SELECT created_at FROM storages"), LocalText(GetParam().sent) + "\n");

  Storage read;
  ASSERT_FALSE(db_->First(read, Condition{"id = ?", {storage.base.ID}}));
  EXPECT_EQ(read.base.CreatedAt, GetParam().read);
  EXPECT_EQ(read.base.CreatedAt.OffsetSeconds(), GetParam().offset);
  EXPECT_FALSE(read.base.DeletedAt.has_value());
}

// Under TZ=Europe/Berlin: summer time is two hours east of UTC, winter time one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeRoundTrip,
    ::testing::Values(RoundTripCase{"summer", Local(2018, 6, 1, 12, 0, 0), Local(2018, 6, 1, 12, 0, 0), 7200},
                      RoundTripCase{"winter_fraction_dropped", Local(2018, 1, 15, 12, 0, 0, 750'000'000),
                                    Local(2018, 1, 15, 12, 0, 0), 3600},
                      RoundTripCase{"utc_value_shown_local", time::Time::FromUnix(1527847200, 0, 0),
                                    Local(2018, 6, 1, 12, 0, 0), 7200}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::orm
