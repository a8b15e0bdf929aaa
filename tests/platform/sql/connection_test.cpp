/*
 * Tests the database connection against a real server: opening, errors, text and prepared
 * statements, streamed rows, time values, the statement cache, timeouts and cutting. Tests on the
 * fixture share one scratch database but open a connection each, and run SQL through MustQuery and
 * MustExecute, which report an unexpected error with its statement. Where the connection's own
 * view is not enough, a test reads the server's log by connection id or goes through a separate
 * root client. The timeout and cut tests open their own connections, because they set their own
 * limits or leave the connection broken.
 */
#include "platform/sql/connection.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/platform/sql/peak_memory.hpp"
#include "tests/platform/sql/test_options.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/test_database.hpp"

namespace velk::sql {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Value
// and outside the unnamed one. It names the held type because int64 7 and uint64 7 would otherwise
// print alike in a failed comparison.
void PrintTo(const Value& v, std::ostream* os) {
  std::visit(
      [os](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The chain has to be constexpr: each instantiation compiles only the branch for its own
        // type, and a monostate, for one, has no stream output.
        if constexpr (std::is_same_v<T, std::monostate>)
          *os << "NULL";
        else if constexpr (std::is_same_v<T, std::int64_t>)
          *os << "int64 " << x;
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          *os << "uint64 " << x;
        else if constexpr (std::is_same_v<T, std::string>)
          *os << '"' << x << '"';
        else
          *os << "time " << FormatTime(x) << " (offset " << x.OffsetSeconds() << ")";
      },
      v.Get());
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The result is dereferenced unchecked, so the arguments have to form a civil time that
// FromLocalCivil accepts in the zone the tests run in.
time::Time Local(std::int64_t year, int month, int day, int hour, int minute, int second, std::int32_t nanos = 0) {
  return *time::Time::FromLocalCivil(time::CivilTime{year, month, day, hour, minute, second, nanos});
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, which lets the kernel pick a free one; getsockname then reads
  // it back. The socket never listens and is closed, so a later connect to that port is refused
  // unless another process takes it in between.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The database lives as long as the suite, so a table made by one test is still there in the next.
// Each test that creates a table therefore uses a name of its own.
class ConnectionTest : public ::testing::Test {
 protected:
  // Inside velk the name testing means velk::testing, which is why GoogleTest's own names are
  // written with a leading ::.
  static void SetUpTestSuite() { database_ = new std::string(testing::CreateScratchDatabase("sql_conn")); }
  static void TearDownTestSuite() { delete database_; }

  void SetUp() override {
    DbError err = Connection::Open(TestOptions(*database_), conn_);
    ASSERT_FALSE(err) << err.Message();
  }

  // A failure here is reported but does not end the test, and the caller still gets a result,
  // possibly without rows. Callers therefore assert the row count, or use at(), before they read a
  // cell.
  ResultSet MustQuery(std::string_view text) {
    ResultSet rs;
    DbError err = conn_.Query(text, rs);
    EXPECT_FALSE(err) << text << ": " << err.Message();
    return rs;
  }
  ResultSet MustExecute(std::string_view text, const std::vector<Value>& params) {
    ResultSet rs;
    DbError err = conn_.Execute(text, params, rs);
    EXPECT_FALSE(err) << text << ": " << err.Message();
    return rs;
  }

  static std::string* database_;
  Connection conn_;
};

std::string* ConnectionTest::database_ = nullptr;

TEST_F(ConnectionTest, OpensInTheDatabaseWithUtf8mb4AndPings) {
  EXPECT_FALSE(conn_.Ping());
  ResultSet rs = MustQuery("SELECT DATABASE() AS db, @@character_set_client, @@collation_connection");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0][0], Value(*database_));
  EXPECT_EQ(rs.rows[0][1], Value("utf8mb4"));
  EXPECT_EQ(rs.columns[0], "db");

  const std::vector<testing::LoggedStatement> logged = testing::LoggedStatements(conn_.ServerId());
  // Has to be an ASSERT, since the lines below index the first two entries. They show that the
  // character set is the first thing sent after connecting.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0].command, "Connect");
  EXPECT_THAT(logged[0].text, HasSubstr("TCP/IP"));
  EXPECT_EQ(logged[1].command, "Query");
  EXPECT_EQ(logged[1].text, "SET NAMES utf8mb4");
}

// Three kinds of failure: a login the server rejects, a port where no server answers, and an
// unknown database. Errors from the server begin with "Error" and their number; the one raised on
// the client side does not, though it names the host. The same Connection is tried again after
// each failure.
TEST(ConnectionOpenTest, FailuresCarryTheirText) {
  Connection conn;
  Options wrong = TestOptions();
  wrong.password = "not the password";
  DbError err = Connection::Open(wrong, conn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.number, 1045u);
  EXPECT_THAT(std::string(err.Message()), StartsWith("Error 1045: Access denied for user 'velk'@'127.0.0.1'"));
  EXPECT_FALSE(conn.IsOpen());

  Options refused = TestOptions();
  refused.port = ClosedPort();
  err = Connection::Open(refused, conn);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsClientError()) << err.number;
  EXPECT_THAT(std::string(err.Message()), HasSubstr("127.0.0.1"));
  EXPECT_THAT(std::string(err.Message()), Not(StartsWith("Error ")));

  Options no_database = TestOptions("no_such_database_here");
  err = Connection::Open(no_database, conn);
  ASSERT_TRUE(err);
  EXPECT_THAT(std::string(err.Message()), StartsWith("Error 1049: Unknown database"));
}

TEST_F(ConnectionTest, StreamedQueryReportsServerErrorsAndReadsLargeResults) {
  ResultSet rs;
  int rows = 0;
  DbError err = conn_.QueryEach(
      "SELEC 1", [&](const auto&, const auto&) { ++rows; }, rs);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.number, 1064u);
  // The callback must not run for a failed statement. The counter also has to be zero here because
  // the next query goes on counting with it.
  EXPECT_EQ(rows, 0);
  // Many rows, read one by one, and the connection is ready for the next statement.
  err = conn_.QueryEach(
      "SELECT seq FROM seq_1_to_50000", [&](const auto&, const auto&) { ++rows; }, rs);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(rows, 50000);
  // In the MySQL protocol a new statement can be sent only once the previous result has been read
  // to its end, so this also shows that nothing of the 50,000 rows was left behind.
  EXPECT_EQ(MustQuery("SELECT 5").rows.size(), 1u);
}

TEST_F(ConnectionTest, ServerErrorsReadErrorNumberAndMessage) {
  ResultSet rs;
  DbError err = conn_.Query("SELEC 1", rs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.number, 1064u);
  EXPECT_THAT(std::string(err.Message()), StartsWith("Error 1064: You have an error in your SQL syntax"));
  err = conn_.Execute("SELECT * FROM no_such_table WHERE id = ?", {1}, rs);
  ASSERT_TRUE(err);
  EXPECT_THAT(std::string(err.Message()), StartsWith("Error 1146: Table "));
  // A server error leaves the connection usable.
  EXPECT_FALSE(conn_.IsBroken());
  EXPECT_FALSE(conn_.Ping());

  // Two placeholders and one value: the message has no "Error" and number in front, unlike the
  // server errors above.
  err = conn_.Execute("SELECT ?, ?", {1}, rs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sql: statement expects 2 parameters, got 1");
}

// Rows written by another client read the same through the text protocol and prepared statements.
TEST_F(ConnectionTest, TextAndPreparedResultsAgree) {
  // The first row holds values at the edge of their types: 4000000000 does not fit a signed 32-bit
  // integer, and 18446744073709551615 is the largest unsigned 64-bit one. The second holds zeros
  // and zero dates. The rows are written by the root client so that an encoding mistake in this
  // connection cannot cancel itself out on reading.
  testing::RunAsRoot("USE `" + *database_ + "`; SET SESSION sql_mode = '';" +
                     "CREATE TABLE kinds (id INT UNSIGNED PRIMARY KEY, i INT, u INT UNSIGNED, b BIGINT,"
                     " ub BIGINT UNSIGNED, t VARCHAR(40), n INT, dt DATETIME, d DATE, ts TIMESTAMP NULL,"
                     " dt6 DATETIME(6), y YEAR, dec_col DECIMAL(5,2));"
                     "INSERT INTO kinds VALUES (1, -7, 4000000000, -9000000000000000000, 18446744073709551615,"
                     " 'Grüße, 世界 😀', NULL, '2018-06-01 12:00:00', '2018-06-01', '2018-01-15 08:30:00',"
                     " '2018-06-01 12:00:00.250000', 2018, 12.50),"
                     " (2, 0, 0, 0, 0, '', NULL, '0000-00-00 00:00:00', '0000-00-00', '0000-00-00 00:00:00',"
                     " '0000-00-00 00:00:00.000000', 0, 0);");
  const ResultSet text = MustQuery("SELECT * FROM kinds ORDER BY id");
  // The text protocol sends each value as characters and a prepared statement sends it in binary
  // form, so two different decoders have to arrive at equal values of equal type.
  const ResultSet prepared = MustExecute("SELECT * FROM kinds WHERE id >= ? ORDER BY id", {1});
  ASSERT_EQ(text.rows.size(), 2u);
  EXPECT_EQ(text.columns, prepared.columns);
  EXPECT_EQ(text.rows, prepared.rows);
  // Streamed row by row, the same values in the same order.
  ResultSet streamed;
  std::vector<std::vector<Value>> rows;
  const DbError each = conn_.QueryEach(
      "SELECT * FROM kinds ORDER BY id",
      [&](const std::vector<std::string>& columns, const std::vector<Value>& values) {
        EXPECT_EQ(columns, text.columns);
        rows.push_back(values);
      },
      streamed);
  ASSERT_FALSE(each) << each.Message();
  EXPECT_EQ(streamed.columns, text.columns);
  EXPECT_EQ(rows, text.rows);

  const std::vector<Value>& row = text.rows[0];
  // Returns a copy of the cell, so what If() gives for it may be used only within the same
  // expression.
  auto at = [&](std::string_view column) { return row[text.ColumnIndex(column)]; };
  EXPECT_EQ(at("i"), Value(-7));
  EXPECT_EQ(at("u"), Value(std::uint64_t{4000000000}));
  EXPECT_EQ(at("b"), Value(std::int64_t{-9000000000000000000}));
  EXPECT_EQ(at("ub"), Value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(at("t"), Value("Grüße, 世界 😀"));
  EXPECT_TRUE(at("n").IsNull());
  // DATETIME and DATE carry no zone and are read as local time; a DATE becomes midnight of its
  // day.
  EXPECT_EQ(at("dt"), Value(Local(2018, 6, 1, 12, 0, 0)));
  EXPECT_EQ(at("d"), Value(Local(2018, 6, 1, 0, 0, 0)));
  EXPECT_EQ(at("ts"), Value(Local(2018, 1, 15, 8, 30, 0)));
  EXPECT_EQ(at("dt6"), Value(Local(2018, 6, 1, 12, 0, 0, 250000000)));
  EXPECT_EQ(at("y"), Value(std::uint64_t{2018}));
  // A DECIMAL stays text, which keeps its digits exact, the trailing zero included.
  EXPECT_EQ(at("dec_col"), Value("12.50"));
  const char* tz = std::getenv("TZ");
  // The numbers below hold for one zone only, so they are checked just when TZ names it. Summer
  // time there is two hours ahead of UTC, hence the 7200 seconds.
  if (tz != nullptr && std::string_view(tz) == "Europe/Berlin") {
    // Noon of a summer day in Berlin is 10:00 UTC.
    EXPECT_EQ(at("dt").If<time::Time>()->UnixSeconds(), 1527847200);
    EXPECT_EQ(at("dt").If<time::Time>()->OffsetSeconds(), 7200);
  }

  // Zero dates read as a default Time and not as NULL, for all four column types.
  for (const char* column : {"dt", "d", "ts", "dt6"}) {
    EXPECT_EQ(text.rows[1][text.ColumnIndex(column)], Value(time::Time())) << column;
  }
}

// What ExecuteEach hands over, row by row, with the column names it gave.
std::vector<std::vector<Value>> StreamedRows(Connection& conn, std::string_view text, const std::vector<Value>& params,
                                             ResultSet& out) {
  std::vector<std::vector<Value>> rows;
  const DbError err = conn.ExecuteEach(
      text, params,
      [&](const std::vector<std::string>& columns, const std::vector<Value>& row) {
        // Compares with out while the statement is still running: the column names have to be in
        // place before the first row is handed over.
        EXPECT_EQ(columns, out.columns);
        rows.push_back(row);
      },
      out);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return rows;
}

TEST_F(ConnectionTest, StreamedPreparedRowsAgreeWithStoredOnes) {
  // Texts longer than a first buffer, shorter ones after them, NULL and empty between: the buffers grow and shrink
  // back to each value's own length.
  MustQuery("CREATE TABLE wide (id INT PRIMARY KEY, t MEDIUMTEXT, v VARCHAR(8), n INT, dt DATETIME(6))");
  // In order of id, column t has 1, 5000 and 3000 characters, then NULL, then none, then 90000. A
  // length or NULL mark left over from the row before would show up as a wrong value.
  MustQuery(
      "INSERT INTO wide VALUES (1, 'b', 'v1', -1, '2018-06-01 12:00:00.5'), (2, REPEAT('a', 5000), 'v2', NULL, NULL),"
      " (3, REPEAT('c', 3000), NULL, 3, '0000-00-00 00:00:00'), (4, NULL, '', 4, '2018-01-15 08:30:00'),"
      " (5, '', 'v5', 5, NULL), (6, REPEAT('d', 90000), 'v6', 6, '2018-06-01 12:00:00')");
  const std::string select = "SELECT id, t, v, n, dt FROM wide WHERE id >= ? ORDER BY id";
  const ResultSet text = MustQuery("SELECT id, t, v, n, dt FROM wide ORDER BY id");
  ASSERT_EQ(text.rows.size(), 6u);

  // Streamed first on a fresh statement, then stored, then streamed on the statement the stored run left behind.
  ResultSet streamed;
  const std::vector<std::vector<Value>> first = StreamedRows(conn_, select, {1}, streamed);
  EXPECT_EQ(streamed.columns, text.columns);
  EXPECT_EQ(first, text.rows);
  // Streamed rows go to the callback alone; the result set keeps only what describes them, such as
  // the column names.
  EXPECT_TRUE(streamed.rows.empty());
  EXPECT_EQ(MustExecute(select, {1}).rows, text.rows);
  EXPECT_EQ(StreamedRows(conn_, select, {1}, streamed), text.rows);
  // The ids end at 6, so nothing matches: the callback is not called and the call still succeeds.
  EXPECT_EQ(StreamedRows(conn_, select, {7}, streamed), std::vector<std::vector<Value>>{});
  // The four prepared runs above share one text and so one cached statement, whether they streamed
  // or stored. The queries sent as text do not count.
  EXPECT_EQ(conn_.CachedStatements(), 1u);
}

TEST_F(ConnectionTest, StreamedPreparedStatementHoldsOneRowAtATimeAndLeavesTheConnectionReady) {
  constexpr std::uint64_t kRows = 100000;
  // 100,000 rows of six columns: stored whole they take more than 30 MiB. Values too short to be allocated keep the
  // sanitizer's quarantine of freed memory out of the measure.
  const std::string select =
      "SELECT seq, seq + 1, seq + 2, seq + 3, REPEAT('x', 15), REPEAT('y', 15) FROM seq_1_to_100000 WHERE seq >= ?";
  // Without the restart, a higher peak from an earlier test in the same process could hide the
  // growth measured here.
  velk::testing::RestartPeakResident();
  const long before = velk::testing::PeakResidentKiB();
  ASSERT_GT(before, 0);
  std::uint64_t rows = 0;
  std::uint64_t last = 0;
  ResultSet rs;
  const DbError err = conn_.ExecuteEach(
      select, {1},
      [&](const std::vector<std::string>&, const std::vector<Value>& row) {
        ++rows;
        // The dereference relies on seq arriving as an unsigned 64-bit value; for another type
        // If() would have nothing to point to.
        last = *row.at(0).If<std::uint64_t>();
      },
      rs);
  // Taken before anything else runs, so that the peak covers the streaming and not the checks
  // after it.
  const long growth = velk::testing::PeakResidentKiB() - before;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(last, kRows);
  // 4096 KiB is 4 MiB, far below the more than 30 MiB that the stored rows would need, so
  // buffering the whole result cannot pass.
  EXPECT_LT(growth, 4096) << "KiB more at the peak while streaming";

  // Read to its end: the connection takes the next statements, prepared and text, and the same one again.
  EXPECT_EQ(MustExecute("SELECT ? + 1", {6}).rows, (std::vector<std::vector<Value>>{{Value(std::int64_t{7})}}));
  EXPECT_EQ(MustQuery("SELECT 5").rows.size(), 1u);
  rows = 0;
  // Starting at 99,999 leaves the rows 99,999 and 100,000, hence the count of 2.
  ASSERT_FALSE(conn_.ExecuteEach(
      select, {kRows - 1}, [&](const std::vector<std::string>&, const std::vector<Value>&) { ++rows; }, rs));
  EXPECT_EQ(rows, 2u);
  EXPECT_FALSE(conn_.IsBroken());
}

TEST_F(ConnectionTest, TimeParametersTravelAsLocalText) {
  const time::Time noon = Local(2018, 6, 1, 12, 0, 0);
  // CAST to CHAR returns the text the server received. The third value is the same instant as noon
  // but with offset 0, and still has to arrive as local time. Trailing zeros of the fraction are
  // dropped, so 120,000,000 ns become ".12", and a default Time is sent as a zero date.
  ResultSet rs = MustExecute(
      "SELECT CAST(? AS CHAR), CAST(? AS CHAR), CAST(? AS CHAR), CAST(? AS CHAR)",
      {noon, Local(2018, 6, 1, 12, 0, 0, 120000000), time::Time::FromUnix(noon.UnixSeconds(), 0, 0), time::Time()});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0],
            (std::vector<Value>{"2018-06-01 12:00:00", "2018-06-01 12:00:00.12", "2018-06-01 12:00:00", "0000-00-00"}));

  MustQuery("CREATE TABLE stamps (id INT PRIMARY KEY, at DATETIME, n VARCHAR(10))");
  MustExecute("INSERT INTO stamps VALUES (?, ?, ?)", {1, noon, nullptr});
  // Read through the root client, so the stored text is seen without this connection's own
  // conversion. The nullptr parameter has become NULL.
  EXPECT_EQ(testing::RunAsRoot("SELECT at, n FROM `" + *database_ + "`.stamps"), "2018-06-01 12:00:00\tNULL\n");
  rs = MustExecute("SELECT at FROM stamps WHERE at = ?", {noon});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0][0], Value(noon));
}

// The ids run on through the test: 10 gets id 1, the pair 20 and 30 gets 2 and 3, and 40 gets 4.
// The update then sets the three rows from 20 upwards to 0, and the delete removes those three,
// leaving only the first.
TEST_F(ConnectionTest, ReportsAffectedRowsAndLastInsertId) {
  MustQuery("CREATE TABLE counted (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, v INT)");
  ResultSet rs = MustExecute("INSERT INTO counted (v) VALUES (?)", {10});
  EXPECT_EQ(rs.affected_rows, 1u);
  EXPECT_EQ(rs.last_insert_id, 1u);
  rs = MustExecute("INSERT INTO counted (v) VALUES (?), (?)", {20, 30});
  EXPECT_EQ(rs.affected_rows, 2u);
  EXPECT_EQ(rs.last_insert_id, 2u);  // the first id of a multi-row insert
  rs = MustQuery("INSERT INTO counted (v) VALUES (40)");
  EXPECT_EQ(rs.last_insert_id, 4u);
  rs = MustExecute("UPDATE counted SET v = ? WHERE v >= ?", {0, 20});
  EXPECT_EQ(rs.affected_rows, 3u);
  // A statement that creates no id has to report 0, not the 4 of the insert before it.
  EXPECT_EQ(rs.last_insert_id, 0u);
  rs = MustQuery("DELETE FROM counted WHERE v = 0");
  EXPECT_EQ(rs.affected_rows, 3u);
  EXPECT_TRUE(rs.rows.empty());
}

TEST_F(ConnectionTest, PreparesEachStatementOncePerConnection) {
  const std::string text = "SELECT ? + 1 AS next";
  for (int i = 0; i < 3; ++i) {
    ResultSet rs = MustExecute(text, {i});
    ASSERT_EQ(rs.rows.size(), 1u);
    EXPECT_EQ(rs.rows[0][0], Value(std::int64_t{i + 1}));
  }
  EXPECT_EQ(conn_.CachedStatements(), 1u);

  std::vector<std::string> prepares;
  std::vector<std::string> executes;
  // The server's log tells the two steps apart: the text with its placeholder is prepared once,
  // and each of the three runs is logged with its value filled in.
  for (const testing::LoggedStatement& s : testing::LoggedStatements(conn_.ServerId())) {
    if (s.command == "Prepare") prepares.push_back(s.text);
    if (s.command == "Execute") executes.push_back(s.text);
  }
  EXPECT_EQ(prepares, std::vector<std::string>{text});
  EXPECT_EQ(executes,
            (std::vector<std::string>{"SELECT 0 + 1 AS next", "SELECT 1 + 1 AS next", "SELECT 2 + 1 AS next"}));
}

TEST_F(ConnectionTest, StatementCacheIsBounded) {
  for (std::size_t i = 0; i < Connection::kStatementCacheSize + 5; ++i) {
    // The number in the alias makes every text different, so each one needs a cache entry of its
    // own.
    MustExecute("SELECT ? AS n" + std::to_string(i), {1});
  }
  EXPECT_EQ(conn_.CachedStatements(), Connection::kStatementCacheSize);
  // The oldest went out; running it again prepares it anew and still works.
  ResultSet rs = MustExecute("SELECT ? AS n0", {7});
  EXPECT_EQ(rs.rows.at(0).at(0), Value(std::int64_t{7}));
}

TEST_F(ConnectionTest, CachedStatementSurvivesTableChange) {
  MustQuery("CREATE TABLE changing (a INT)");
  MustExecute("INSERT INTO changing VALUES (?)", {1});
  const std::string select = "SELECT * FROM changing WHERE a = ?";
  EXPECT_EQ(MustExecute(select, {1}).columns, std::vector<std::string>{"a"});
  MustQuery("ALTER TABLE changing ADD b INT");
  // The star now covers two columns although the statement was prepared when there was one. The
  // column names, and the buffers for the row, must therefore follow the current table and not
  // what was learnt at the first run.
  EXPECT_EQ(MustExecute(select, {1}).columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(conn_.IsBroken());
}

using Clock = std::chrono::steady_clock;

TEST(ConnectionTimeoutTest, ServerThatNeverGreetsTimesOutTheConnect) {
  // In the MySQL protocol the server speaks first, so a client that has connected waits for a
  // greeting. This puts the timeout to work on the handshake and not on a refused connection.
  testing::SilentServer silent;
  Options options = TestOptions();
  options.port = silent.Port();
  options.timeout = std::chrono::seconds(1);
  Connection conn;
  const auto started = Clock::now();
  const DbError err = Connection::Open(options, conn);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.TimedOut()) << err.Message();
  EXPECT_EQ(err.Message(), "database did not answer within 1 s");
  EXPECT_FALSE(conn.IsOpen());
  // The lower bound shows that the limit was really waited for, with 100 ms of slack for timer
  // differences; the upper one that it was not waited for several times over.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// One statement that the server answers only after 5 s, by each way of running statements.
struct SlowStatementCase {
  std::string name;
  // The result set is local to each function, since only the error matters to the test.
  std::function<DbError(Connection&)> run;

  friend std::ostream& operator<<(std::ostream& os, const SlowStatementCase& c) { return os << c.name; }
};

class ConnectionTimeoutStatementTest : public ::testing::TestWithParam<SlowStatementCase> {};

TEST_P(ConnectionTimeoutStatementTest, TimesOutAndLeavesTheConnectionBroken) {
  Options options = TestOptions();
  // Well below the 5 s the statement sleeps, so the limit ends the call and not the answer.
  options.timeout = std::chrono::seconds(1);
  Connection conn;
  ASSERT_FALSE(Connection::Open(options, conn));
  const auto started = Clock::now();
  const DbError err = GetParam().run(conn);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.TimedOut()) << err.Message();
  EXPECT_EQ(err.Message(), "database did not answer within 1 s");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(conn.IsBroken());
  // Its socket is shut: nothing more goes over it, and that fails at once instead of reading the late answer.
  ResultSet rs;
  const auto again = Clock::now();
  EXPECT_TRUE(conn.Query("SELECT 1", rs));
  // The sleep on the server would still have about 4 s to go, so a call that waited for its answer
  // would miss this limit by far.
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectionTimeoutStatementTest,
                         ::testing::Values(SlowStatementCase{"Query",
                                                             [](Connection& c) {
                                                               ResultSet rs;
                                                               return c.Query("SELECT SLEEP(5)", rs);
                                                             }},
                                           SlowStatementCase{"QueryEach",
                                                             [](Connection& c) {
                                                               ResultSet rs;
                                                               return c.QueryEach(
                                                                   "SELECT SLEEP(5)", [](const auto&, const auto&) {},
                                                                   rs);
                                                             }},
                                           SlowStatementCase{"Execute",
                                                             [](Connection& c) {
                                                               ResultSet rs;
                                                               // The duration is a parameter, so preparing is quick
                                                               // and the wait falls into the execution.
                                                               return c.Execute("SELECT SLEEP(?)",
                                                                                {Value(std::int64_t{5})}, rs);
                                                             }}),
                         velk::testing::CaseName());

TEST(ConnectionCutTest, CutFromAnotherThreadEndsAStatementAtOnce) {
  Options options = TestOptions();
  // Far longer than the 5 s sleep, so a timeout cannot be what ends the statement.
  options.timeout = std::chrono::seconds(60);
  Connection conn;
  ASSERT_FALSE(Connection::Open(options, conn));
  DbError err;
  auto took = Clock::duration::zero();
  // err and took are written by this thread and read only after join(), which orders the accesses,
  // so they need no lock.
  std::thread waiting([&] {
    const auto started = Clock::now();
    ResultSet rs;
    err = conn.Query("SELECT SLEEP(5)", rs);
    took = Clock::now() - started;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the statement is on the server by now
  // Called while the other thread is inside Query on the same connection: Cut() has to work
  // alongside a running call.
  conn.Cut();
  waiting.join();
  ASSERT_TRUE(err);
  // The caller must be able to tell a cut from a timeout: both break the connection, but this one
  // reports a lost server.
  EXPECT_FALSE(err.TimedOut());
  EXPECT_EQ(err.number, kServerLostError) << err.Message();
  // Well under the 5 s of the sleep, so Query returned because of the cut and not because the
  // answer came.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(conn.IsBroken());
}

TEST(ConnectionCutTest, IdleConnectionIsBrokenOnceCut) {
  Connection conn;
  ASSERT_FALSE(Connection::Open(TestOptions(), conn));
  conn.Cut();
  // Asked before any other call, as the state has to come from Cut() itself and not from a
  // statement that fails later.
  EXPECT_TRUE(conn.IsBroken()) << "a pool must not keep it even when no call noticed the cut";
  ResultSet rs;
  EXPECT_TRUE(conn.Query("SELECT 1", rs));
}

}  // namespace
}  // namespace velk::sql
