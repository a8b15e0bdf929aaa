/*
 * Runs the connection pool against a live test server: borrowing and returning, the limits on idle
 * and open connections, cutting, retrying after a lost connection, and opening with a ping. Faults
 * are produced by small loopback TCP servers with threads of their own, one hanging up on its
 * clients and one relaying to the test server until told to sever. Connections are told apart by
 * the server's id for them, so an equal id means reuse and a different one a new connection. Where
 * log output matters, standard error is captured just before the pool call and read back through a
 * flush of the log queue, in that order.
 */
#include "platform/sql/pool.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/log/outputs.hpp"
#include "tests/platform/sql/test_options.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/test_database.hpp"

namespace velk::sql {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The connection is borrowed for this one statement, so a successful call also leaves it idle in
// the pool, which several tests use to set up a reusable connection. A failed query is recorded as
// a test failure and gives 0, which callers compare against to rule out a missing id.
std::uint64_t ServerIdOf(Pool& pool) {
  ResultSet rs;
  DbError err = pool.Query("SELECT CONNECTION_ID()", rs);
  EXPECT_FALSE(err) << err.Message();
  if (err || rs.rows.empty()) return 0;
  return *rs.rows[0][0].If<std::uint64_t>();
}

// What reached standard error since CaptureStderr: log lines leave through the log queue, so it is written out first.
std::string CapturedStderr() {
  log::Lines().Flush();
  return ::testing::internal::GetCapturedStderr();
}

// A final newline adds no empty element: "a\nb\n" gives two lines and empty text gives none, so
// the size of the result is the number of log lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A TCP listener on 127.0.0.1 that accepts connections and closes them at once, before any greeting.
class HangUpServer {
 public:
  HangUpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname below reads back
    // which.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started only after listen, so a client that connects right after construction is queued even
    // if this thread has not run yet.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, which is how the loop ends.
        if (client < 0) return;
        // Counted before the close, so a client that has seen the hang-up is already included in
        // Accepted().
        ++accepted_;
        close(client);
      }
    });
  }
  ~HangUpServer() {
    // The shutdown wakes the thread blocked in accept. The descriptor is closed only after the
    // join, because until then the thread still uses it and its number could be given to another
    // socket.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A TCP relay on 127.0.0.1 to the test server. Sever() makes every connection relayed so far hang up as soon as the
// client sends its next request, without passing it on; later connections are relayed normally.
class Relay {
 public:
  // One thread accepts, and each relayed connection gets a further thread that copies bytes both
  // ways between the client and its own connection to the target.
  explicit Relay(std::uint16_t target) : target_(target) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    // Set before the joins so that the pipe threads see it at their next poll, at most about 50 ms
    // later when idle. The acceptor is joined before pipes_ is walked, since it is the thread that
    // appends to that list.
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : pipes_) t.join();
    close(listen_fd_);
  }
  std::uint16_t Port() const { return port_; }
  // Connections are numbered from 1 in the order they are relayed, and this stores the newest
  // number. With one connection open it stores 1: connection 1 is cut because 1 <= 1, while the
  // next one, number 2, passes. Until the first call the mark is 0, which matches no connection.
  void Sever() { severed_before_ = generation_.load(); }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  void Accept() {
    for (;;) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = Loopback(target_);
      // When the target cannot be reached the client is hung up on and no number is used up, so
      // numbers count relayed connections and not attempts.
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(client);
        close(server);
        continue;
      }
      // The number is handed to the pipe by value, so it stays that connection's own while the
      // counter moves on.
      const int generation = ++generation_;
      pipes_.emplace_back([this, client, server, generation] { Pipe(client, server, generation); });
    }
  }
  void Pipe(int client, int server, int generation) {
    char buf[16384];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // The 50 ms limit is what lets an idle pipe notice stop_. A timeout and a failed poll both
      // just go round to that check.
      if (poll(fds, 2, 50) <= 0) continue;
      // Hang-ups and errors also show in revents, not only data; the read below then returns 0 or
      // -1 and ends the pipe.
      if (fds[0].revents != 0) {
        // Tested only when the client side has something, and before reading it. An idle severed
        // connection therefore still looks healthy to the pool, and the server never sees the
        // request, so the loss comes to light under the statement itself.
        if (generation <= severed_before_.load()) break;
        const ssize_t n = read(client, buf, sizeof buf);
        // A partial write counts as a failure too, since going on would leave a gap in the byte
        // stream.
        if (n <= 0 || write(server, buf, static_cast<std::size_t>(n)) != n) break;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0 || write(client, buf, static_cast<std::size_t>(n)) != n) break;
      }
    }
    close(client);
    close(server);
  }

  std::uint16_t target_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> generation_{0};
  std::atomic<int> severed_before_{0};
  std::thread acceptor_;
  std::list<std::thread> pipes_;
};

TEST(PoolTest, KeepsAtMostMaxIdleAndReusesTheLastReturned) {
  PoolOptions limits;
  // With no linger, a connection returned beyond max_idle is closed at once, so the counts can be
  // checked right after the return without waiting.
  limits.idle_linger = std::chrono::milliseconds(0);
  Pool pool(TestOptions(), limits);
  std::vector<PooledConnection> held(4);
  for (PooledConnection& c : held) {
    DbError err = pool.Acquire(c);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(c.Reused());
  }
  EXPECT_EQ(pool.OpenCount(), 4u);
  // Returned in order: held[0] and held[1] stay idle, the pool is then full and closes the other two.
  const std::uint64_t last_kept = held[1]->ServerId();
  held.clear();
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.OpenCount(), 2u);

  PooledConnection again;
  ASSERT_FALSE(pool.Acquire(again));
  EXPECT_TRUE(again.Reused());
  // The last connection returned is lent first, so held[1] comes back before held[0].
  EXPECT_EQ(again->ServerId(), last_kept);
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST(PoolTest, ConnectionsBeyondMaxIdleLingerThenClose) {
  PoolOptions limits;
  // Long enough for all four to be seen idle right after their return, short enough that the wait
  // for the surplus to close stays brief.
  limits.idle_linger = std::chrono::milliseconds(200);
  Pool pool(TestOptions(), limits);
  std::vector<PooledConnection> held(4);
  for (PooledConnection& c : held) ASSERT_FALSE(pool.Acquire(c));
  const std::uint64_t last_returned = held[3]->ServerId();
  held.clear();
  // Under load the surplus is reused rather than closed and opened again.
  EXPECT_EQ(pool.IdleCount(), 4u);
  {
    // The inner scope gives the connection back before the wait, which makes it the most recently
    // returned again and so one of the two that must survive.
    PooledConnection again;
    ASSERT_FALSE(pool.Acquire(again));
    EXPECT_TRUE(again.Reused());
    EXPECT_EQ(again->ServerId(), last_returned);
  }
  // Once load has passed the pool is back at max_idle, keeping the most recently used.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polling ends as soon as the surplus is gone; the deadline only keeps a pool that never trims
  // from hanging the test.
  while (pool.IdleCount() > 2u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.OpenCount(), 2u);
  PooledConnection warm;
  ASSERT_FALSE(pool.Acquire(warm));
  EXPECT_EQ(warm->ServerId(), last_returned);
}

TEST(PoolTest, BrokenConnectionIsClosedNotKept) {
  Pool pool(TestOptions());
  {
    PooledConnection c;
    ASSERT_FALSE(pool.Acquire(c));
    // The handle goes out of scope with the mark set, so the return has to close the connection
    // instead of keeping it.
    c->MarkBroken();
  }
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.OpenCount(), 0u);
}

TEST(PoolTest, TimedOutConnectionIsDroppedAndTheNextStatementRunsOnAFreshOne) {
  Options options = TestOptions();
  options.timeout = std::chrono::seconds(1);
  Pool pool(options);
  // Leaves an idle connection behind, so the slow statement runs on a reused one. That is the case
  // in which a lost connection would be retried, and a timeout must not be.
  const std::uint64_t before = ServerIdOf(pool);
  ASSERT_EQ(pool.IdleCount(), 1u);
  ResultSet rs;
  const DbError err = pool.Query("SELECT SLEEP(5)", rs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.TimedOut()) << err.Message();
  EXPECT_EQ(err.Message(), "database did not answer within 1 s");
  // Not tried again on another connection (that would double the wait), and not kept.
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.OpenCount(), 0u);
  const std::uint64_t after = ServerIdOf(pool);
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);
}

TEST(PoolTest, CutEndsStatementsInFlightAndRefusesNewOnes) {
  Options options = TestOptions();
  // The 60 s timeout and the 10 s sleep both lie well beyond the 5 s checked below, so the
  // statements can only end in time because of the cut.
  options.timeout = std::chrono::seconds(60);
  Pool pool(options);
  constexpr int kWaiting = 3;
  std::vector<DbError> errors(kWaiting);
  std::vector<std::thread> waiting;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kWaiting; ++i)
    waiting.emplace_back([&pool, &errors, i] {
      ResultSet rs;
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // joins make the results visible to the test thread.
      errors[static_cast<std::size_t>(i)] = pool.Query("SELECT SLEEP(10)", rs);
    });
  const auto deadline = started + std::chrono::seconds(5);
  while (pool.OpenCount() < kWaiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the statements are on the server by now
  pool.Cut();
  for (std::thread& t : waiting) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (const DbError& err : errors) EXPECT_TRUE(err) << "a statement in flight finished despite the cut";
  EXPECT_EQ(pool.OpenCount(), 0u);
  PooledConnection late;
  EXPECT_THAT(std::string(pool.Acquire(late).Message()), HasSubstr("closed"));
}

TEST(PoolTest, CutEndsAConnectWaitingOnAServerThatNeverGreets) {
  testing::SilentServer silent;
  Options options = TestOptions();
  options.port = silent.Port();
  // Far beyond the 2 s bound below, so an early end cannot be the timeout; the error is also
  // checked not to call itself one.
  options.timeout = std::chrono::seconds(60);
  Pool pool(options);
  DbError err;
  std::thread connecting([&] {
    PooledConnection conn;
    err = pool.Acquire(conn);
  });
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connected, waiting for the greeting
  pool.Cut();
  connecting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.TimedOut()) << err.Message();
  EXPECT_EQ(pool.OpenCount(), 0u);
}

TEST(PoolTest, WaitsForAFreeConnectionAtMaxOpen) {
  PoolOptions limits;
  limits.max_open = 1;
  Pool pool(TestOptions(), limits);
  PooledConnection first;
  ASSERT_FALSE(pool.Acquire(first));
  const std::uint64_t id = first->ServerId();
  // The 50 ms delay gives the test thread time to be waiting in Acquire, with the only permitted
  // connection still lent.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.Release();
  });
  PooledConnection second;
  DbError err = pool.Acquire(second);
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  releaser.join();
  ASSERT_FALSE(err) << err.Message();
  // The same id shows that the waiter got the returned connection itself, not a new one opened
  // after a close.
  EXPECT_EQ(second->ServerId(), id);
  EXPECT_EQ(pool.OpenCount(), 1u);
}

TEST(PoolTest, FailsAfterWaitingInVain) {
  PoolOptions limits;
  limits.max_open = 1;
  limits.wait_for_free = std::chrono::milliseconds(100);
  Pool pool(TestOptions(), limits);
  PooledConnection first;
  ASSERT_FALSE(pool.Acquire(first));
  const auto start = std::chrono::steady_clock::now();
  ResultSet rs;
  DbError err = pool.Query("SELECT 1", rs);
  ASSERT_TRUE(err);
  // The bound is 90 ms against a limit of 100 ms, which leaves slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(err.Message(), "sql: no free database connection within 100 ms (1 open)");
  EXPECT_EQ(pool.OpenCount(), 1u);
}

/// Notes what a pool reports.
struct RecordingObserver : PoolObserver {
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> failures;
  void Waited(std::chrono::nanoseconds waited) override {
    // Guards calls arriving from several threads. The test reads both vectors without the lock,
    // after the statements that fill them have returned.
    std::lock_guard lock(mutex);
    waits.push_back(waited);
  }
  void Failed(std::string_view kind) override {
    std::lock_guard lock(mutex);
    // Stored as a string, since a string_view does not own its text.
    failures.emplace_back(kind);
  }
};

TEST(PoolTest, ReportsWaitsAndFailuresByKind) {
  PoolOptions limits;
  limits.max_open = 1;
  limits.wait_for_free = std::chrono::milliseconds(100);
  Pool pool(TestOptions(), limits);
  RecordingObserver observer;
  pool.SetObserver(&observer);

  ResultSet rs;
  EXPECT_FALSE(pool.Query("SELECT 1", rs));
  EXPECT_TRUE(observer.waits.empty()) << "a free connection is no wait";
  EXPECT_TRUE(pool.Query("SELECT * FROM no_such_table", rs));
  {
    PooledConnection held;
    ASSERT_FALSE(pool.Acquire(held));
    EXPECT_TRUE(held.Query("SELEKT 1", rs)) << "a borrowed connection's statements are counted too";
    EXPECT_TRUE(pool.Query("SELECT 1", rs));  // none free within 100 ms
  }
  Options refused = TestOptions();
  // Nothing is expected to listen on port 1, so the connect is refused at once and the failure
  // arises before any statement.
  refused.port = 1;
  Pool unreachable(refused);
  unreachable.SetObserver(&observer);
  EXPECT_TRUE(unreachable.Query("SELECT 1", rs));

  // The one wait is that of the query made while `held` occupied the only connection; it is
  // reported although it ended in vain.
  ASSERT_EQ(observer.waits.size(), 1u);
  EXPECT_GE(observer.waits[0], std::chrono::milliseconds(90));
  // In the order they happened: the missing table, the misspelt SELECT on the borrowed connection,
  // the wait without a free connection, and the refused connect.
  EXPECT_EQ(observer.failures, (std::vector<std::string>{"server", "server", "pool", "connect"}));
}

TEST(PoolTest, ConcurrentStatementsStayWithinMaxOpen) {
  PoolOptions limits;
  limits.max_open = 3;
  limits.idle_linger = std::chrono::milliseconds(0);  // returned connections beyond max_idle close at once
  Pool pool(TestOptions(), limits);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads of ten statements share three connections, so threads have to queue. A wait that
  // ran out would show up as a failure.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ResultSet rs;
        // Failures are counted in an atomic and judged after the joins, which also catches a
        // statement that succeeds without its single row.
        if (pool.Execute("SELECT ? + 0", {i}, rs) || rs.rows.size() != 1) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.OpenCount(), 3u);
  EXPECT_LE(pool.IdleCount(), 2u);
}

// Many threads borrowing at once, each from its own idle list, never hold more than max_open between them.
TEST(PoolTest, ManyThreadsNeverHoldMoreThanMaxOpen) {
  PoolOptions limits;
  limits.max_open = 3;
  limits.idle_linger = std::chrono::milliseconds(0);
  Pool pool(TestOptions(), limits);
  std::atomic<int> held{0};
  std::atomic<int> most_held{0};
  std::atomic<std::size_t> most_open{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        PooledConnection conn;
        if (pool.Acquire(conn)) {
          ++failures;
          continue;
        }
        const int now = ++held;
        // Raises the shared maximum without a lock. A failed exchange reloads `most`, so the loop
        // ends when another thread has recorded as much. With now = 3 and most = 1, if another
        // thread stores 2 first, the exchange fails, most becomes 2, and 3 > 2 tries again.
        for (int most = most_held.load(); now > most && !most_held.compare_exchange_weak(most, now);) {
        }
        for (std::size_t open = pool.OpenCount(), most = most_open.load();
             open > most && !most_open.compare_exchange_weak(most, open);) {
        }
        ResultSet rs;
        if (conn.Execute("SELECT ? + 0", {i}, rs) || rs.rows.size() != 1) ++failures;
        // Lowered while the connection is still borrowed, as `conn` is destroyed only at the end
        // of the pass. The other way round, the next borrower could be counted before this one was
        // taken off, giving 4 with only 3 lent.
        --held;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_held.load(), 3);
  EXPECT_LE(most_open.load(), 3u);
  EXPECT_LE(pool.OpenCount(), 3u);
  EXPECT_LE(pool.IdleCount(), 2u);
}

// A connection given back on another thread than it was taken on stays reachable: by Cut while it is out, and for
// reuse by either thread once it is idle.
TEST(PoolTest, AConnectionReturnedOnAnotherThreadIsReusedAndCut) {
  Pool pool(TestOptions());
  PooledConnection taken;
  ASSERT_FALSE(pool.Acquire(taken));
  const std::uint64_t id = taken->ServerId();
  // Joined at once, so the return is complete before the idle count is read.
  std::thread([&] { taken.Release(); }).join();
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(ServerIdOf(pool), id) << "the other thread's idle connection is taken before a new one is opened";
  std::thread([&] { EXPECT_EQ(ServerIdOf(pool), id); }).join();
  EXPECT_EQ(pool.OpenCount(), 1u);

  Options options = TestOptions();
  options.timeout = std::chrono::seconds(60);
  Pool cut_pool(options);
  PooledConnection sleeper;
  // The borrowing thread has ended by the time of the cut, so the cut has to find the connection
  // without help from the thread that took it.
  std::thread([&] { ASSERT_FALSE(cut_pool.Acquire(sleeper)); }).join();
  const auto started = std::chrono::steady_clock::now();
  // The cut comes from another thread because this one is blocked in the sleeping statement; the
  // 200 ms let that statement start first.
  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cut_pool.Cut();
  });
  ResultSet rs;
  EXPECT_TRUE(sleeper.Query("SELECT SLEEP(10)", rs)) << "a connection lent on another thread escaped the cut";
  cutter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Given back after the cut, the connection must be closed and not kept idle.
  sleeper.Release();
  EXPECT_EQ(cut_pool.OpenCount(), 0u);
}

// Idle connections kept by several threads: the surplus beyond max_idle is closed oldest returned first, whichever
// thread holds it, and Close reaches all of them.
TEST(PoolTest, IdleConnectionsOfSeveralThreadsAreReapedAndClosedTogether) {
  PoolOptions limits;
  limits.idle_linger = std::chrono::milliseconds(200);
  Pool pool(TestOptions(), limits);
  std::vector<PooledConnection> held(4);
  for (PooledConnection& c : held) ASSERT_FALSE(pool.Acquire(c));
  std::vector<std::uint64_t> returned;
  for (PooledConnection& c : held) {
    returned.push_back(c->ServerId());
    std::thread([&] { c.Release(); }).join();
    // Spaces the returns out in time, so that "oldest returned first" has one clear answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.IdleCount(), 4u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.IdleCount() > 2u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.OpenCount(), 2u);
  std::vector<PooledConnection> kept(2);
  std::vector<std::uint64_t> kept_ids;
  for (PooledConnection& c : kept) {
    ASSERT_FALSE(pool.Acquire(c));
    EXPECT_TRUE(c.Reused());
    kept_ids.push_back(c->ServerId());
  }
  // Both lists are sorted because only the set of survivors matters here, not the order in which
  // the pool lends them.
  std::sort(kept_ids.begin(), kept_ids.end());
  // The last two of the four ids in order of return, that is returned[2] and returned[3].
  std::vector<std::uint64_t> newest(returned.end() - 2, returned.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept_ids, newest);
  // One connection is returned on another thread and one on this thread, so Close has to empty the
  // idle connections of both.
  std::thread([&] { kept[0].Release(); }).join();
  kept[1].Release();
  EXPECT_EQ(pool.IdleCount(), 2u);
  pool.Close();
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.OpenCount(), 0u);
}

TEST(PoolTest, StatementCacheIsKeptAcrossBorrows) {
  PoolOptions limits;
  // Both statements run one after the other, so a single idle connection is enough for the second
  // to run where the first was prepared.
  limits.max_idle = 1;
  Pool pool(TestOptions(), limits);
  ResultSet rs;
  ASSERT_FALSE(pool.Execute("SELECT ? AS v", {1}, rs));
  ASSERT_FALSE(pool.Execute("SELECT ? AS v", {2}, rs));
  PooledConnection conn;
  ASSERT_FALSE(pool.Acquire(conn));
  // The same text with the values 1 and 2 takes one cache entry, because the key is the statement
  // and not its parameters.
  EXPECT_EQ(conn->CachedStatements(), 1u);
  int prepares = 0;
  for (const testing::LoggedStatement& s : testing::LoggedStatements(conn->ServerId())) {
    // Adds 1 for each logged Prepare. The server's own log confirms that the second call did not
    // prepare again, which the cache size alone would not show.
    prepares += s.command == "Prepare";
  }
  EXPECT_EQ(prepares, 1);
}

TEST(PoolTest, TransactionRunsOnOneConnection) {
  const std::string db = testing::CreateScratchDatabase("sql_pool");
  Options options = TestOptions();
  options.database = db;
  Pool pool(options);
  ResultSet rs;
  ASSERT_FALSE(pool.Query("CREATE TABLE t (v INT)", rs));
  {
    // All three statements go through the one borrowed handle. An INSERT sent on another
    // connection would be outside the transaction and survive the ROLLBACK, and the count below
    // would be 1.
    PooledConnection tx;
    ASSERT_FALSE(pool.Acquire(tx));
    ASSERT_FALSE(tx.Query("START TRANSACTION", rs));
    ASSERT_FALSE(tx.Execute("INSERT INTO t VALUES (?)", {1}, rs));
    ASSERT_FALSE(tx.Query("ROLLBACK", rs));
  }
  ASSERT_FALSE(pool.Query("SELECT count(*) FROM t", rs));
  EXPECT_EQ(rs.rows.at(0).at(0), Value(std::int64_t{0}));
}

TEST(PoolTest, ReplacesAConnectionKilledWhileIdle) {
  Pool pool(TestOptions());
  const std::uint64_t killed = ServerIdOf(pool);
  ASSERT_EQ(pool.IdleCount(), 1u);
  testing::RunAsRoot("KILL " + std::to_string(killed));
  // KILL returns before the server has closed the socket; wait until it is gone from the process list.
  for (int i = 0; i < 100; ++i) {
    // The answer is compared as text including its newline. The loop gives up after 100 rounds
    // with 20 ms pauses.
    if (testing::RunAsRoot("SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                           std::to_string(killed)) == "0\n")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  ::testing::internal::CaptureStderr();
  // The dead connection has to be discovered and replaced within this call: the caller gets a
  // valid new id, and the only trace is one log line.
  const std::uint64_t fresh = ServerIdOf(pool);
  const std::vector<std::string> lines = Lines(CapturedStderr());
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fresh, killed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(\[mysql\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} pool\.cpp:[0-9]+: .+)"));
  EXPECT_EQ(pool.OpenCount(), 1u);
}

TEST(PoolTest, RetriesOnceWhenAReusedConnectionIsLostUnderTheStatement) {
  Relay relay(testing::TestDatabase().port);
  Options options = TestOptions();
  options.port = relay.Port();
  Pool pool(options);
  const std::uint64_t first = ServerIdOf(pool);
  ASSERT_EQ(pool.IdleCount(), 1u);
  // Unlike a killed connection, the severed one still appears open while idle, so it is lent out
  // and fails only once the statement has been sent.
  relay.Sever();

  ::testing::internal::CaptureStderr();
  const std::uint64_t second = ServerIdOf(pool);
  const std::vector<std::string> lines = Lines(CapturedStderr());
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Lost connection"));
  EXPECT_THAT(lines[0], StartsWith("[mysql] "));
  // The lost connection has been closed and its replacement kept, so one is open and not two.
  EXPECT_EQ(pool.OpenCount(), 1u);

  // A connection opened for the statement is not retried: its failure is the answer.
  PooledConnection held;
  ASSERT_FALSE(pool.Acquire(held));  // takes the idle one, so the next statement opens a new connection
  PooledConnection fresh;
  ASSERT_FALSE(pool.Acquire(fresh));
  EXPECT_FALSE(fresh.Reused());
  // Marks both open connections, but only `fresh` sends a request and so meets the hang-up.
  relay.Sever();
  ResultSet rs;
  DbError err = fresh.Query("SELECT 1", rs);
  EXPECT_EQ(err.number, kServerLostError);
  EXPECT_TRUE(fresh->IsBroken());
}

// One of the pool's statement calls reading CONNECTION_ID(); each id it hands back is added to `ids`.
struct StatementCallCase {
  std::string name;
  // Run twice on the same pool, before and after the relay is severed, so it must leave its
  // connection idle when it returns.
  std::function<DbError(Pool& pool, std::vector<std::uint64_t>& ids)> run;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const StatementCallCase& c) { return os << c.name; }

// Cells that do not hold an unsigned 64-bit value are skipped, so a wrong type shows up as a wrong
// number of ids in the test.
void AddIds(const ResultSet& rs, std::vector<std::uint64_t>& ids) {
  for (const std::vector<Value>& row : rs.rows)
    if (const std::uint64_t* id = row.at(0).If<std::uint64_t>()) ids.push_back(*id);
}

class PoolStatementCallTest : public ::testing::TestWithParam<StatementCallCase> {};

TEST_P(PoolStatementCallTest, RetriesOnANewConnectionWhenTheReusedOneIsLost) {
  Relay relay(testing::TestDatabase().port);
  Options options = TestOptions();
  options.port = relay.Port();
  Pool pool(options);
  std::vector<std::uint64_t> first;
  DbError err = GetParam().run(pool, first);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(first.size(), 1u);
  // Guards the setup: without an idle connection the second call would open a new one, and the
  // retry would go untested.
  ASSERT_EQ(pool.IdleCount(), 1u);
  relay.Sever();

  ::testing::internal::CaptureStderr();
  std::vector<std::uint64_t> second;
  err = GetParam().run(pool, second);
  const std::vector<std::string> lines = Lines(CapturedStderr());
  ASSERT_FALSE(err) << err.Message();
  // Matters most for the calls that hand rows to a callback, where a retry after a delivered row
  // would pass that row on twice.
  ASSERT_EQ(second.size(), 1u) << "the row reaches the caller once";
  EXPECT_NE(second[0], first[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(\[mysql\] [0-9/]{10} [0-9:]{8} pool\.cpp:[0-9]+: closing bad idle connection: .+)"));
  EXPECT_EQ(pool.OpenCount(), 1u);
}

// The statement calls of the table, each reading CONNECTION_ID().
DbError QueryIds(Pool& pool, std::vector<std::uint64_t>& ids) {
  ResultSet rs;
  DbError err = pool.Query("SELECT CONNECTION_ID()", rs);
  AddIds(rs, ids);
  return err;
}
RowHandler IdsCollector(std::vector<std::uint64_t>& ids) {
  // The handler holds a reference to `ids`, so the vector must outlive it; the callers below use
  // it only for the length of one pool call.
  return [&ids](const std::vector<std::string>&, const std::vector<Value>& row) {
    if (const std::uint64_t* id = row.at(0).If<std::uint64_t>()) ids.push_back(*id);
  };
}
DbError QueryEachIds(Pool& pool, std::vector<std::uint64_t>& ids) {
  ResultSet rs;
  return pool.QueryEach("SELECT CONNECTION_ID()", IdsCollector(ids), rs);
}
DbError ExecuteIds(Pool& pool, std::vector<std::uint64_t>& ids) {
  ResultSet rs;
  // The bound 1 makes the condition true, so exactly one row comes back, while the placeholder
  // gives the prepared path a parameter to send.
  DbError err = pool.Execute("SELECT CONNECTION_ID() FROM DUAL WHERE ? = 1", {Value(std::int64_t{1})}, rs);
  AddIds(rs, ids);
  return err;
}
DbError ExecuteEachIds(Pool& pool, std::vector<std::uint64_t>& ids) {
  ResultSet rs;
  return pool.ExecuteEach("SELECT CONNECTION_ID() FROM DUAL WHERE ? = 1", {Value(std::int64_t{1})}, IdsCollector(ids),
                          rs);
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolStatementCallTest,
                         ::testing::Values(StatementCallCase{"Query", QueryIds},
                                           StatementCallCase{"QueryEach", QueryEachIds},
                                           StatementCallCase{"Execute", ExecuteIds},
                                           StatementCallCase{"ExecuteEach", ExecuteEachIds}),
                         velk::testing::CaseName());

TEST(OpenAndPingTest, LeavesOnePingedConnectionIdle) {
  Pool pool(TestOptions());
  ::testing::internal::CaptureStderr();
  DbError err = OpenAndPing(pool);
  EXPECT_EQ(CapturedStderr(), "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.OpenCount(), 1u);
  PooledConnection conn;
  ASSERT_FALSE(pool.Acquire(conn));
  EXPECT_TRUE(conn.Reused());
  // The connection's logged statements hold only the character set setup, so the ping was not sent
  // as an SQL statement.
  EXPECT_EQ(testing::StatementTexts(conn->ServerId()), std::vector<std::string>{"SET NAMES utf8mb4"});
}

TEST(OpenAndPingTest, TriesThreeTimesWhenTheServerHangsUpBeforeItsGreeting) {
  HangUpServer server;
  Options options = TestOptions();
  options.port = server.Port();
  Pool pool(options);
  ::testing::internal::CaptureStderr();
  DbError err = OpenAndPing(pool);
  const std::vector<std::string> lines = Lines(CapturedStderr());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "driver: bad connection");
  // Three connections accepted and three log lines below: every attempt reached the server and
  // each was logged once.
  EXPECT_EQ(server.Accepted(), 3);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_THAT(line, StartsWith("[mysql] "));
  EXPECT_THAT(lines[0], HasSubstr("pool.cpp:"));
  EXPECT_EQ(pool.OpenCount(), 0u);
}

TEST(OpenAndPingTest, OtherFailuresReturnAtOnce) {
  Options wrong = TestOptions();
  wrong.password = "wrong";
  Options refused = TestOptions();
  {
    // Borrows a port the kernel had just found free and gives it up at the end of the scope, so a
    // connect to it is refused.
    HangUpServer gone;
    refused.port = gone.Port();
  }  // nothing listens there any more
  for (const Options& options : {wrong, refused}) {
    Pool pool(options);
    ::testing::internal::CaptureStderr();
    DbError err = OpenAndPing(pool);
    // Neither failure is logged; it only comes back as the returned error, in contrast to the
    // hang-ups that are tried again.
    EXPECT_EQ(CapturedStderr(), "");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message(), "driver: bad connection");
    EXPECT_EQ(pool.OpenCount(), 0u);
  }
  // A separate pool, because the loop checks what the two failures have in common and this message
  // belongs to the wrong password alone.
  Pool pool(wrong);
  EXPECT_THAT(std::string(OpenAndPing(pool).Message()), StartsWith("Error 1045: Access denied"));
}

}  // namespace
}  // namespace velk::sql
