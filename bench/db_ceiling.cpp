// The database-alone ceiling of the file listing: runs the listing's two statements, exactly as the service sends
// them, over a number of connections for a fixed time and prints how many listings per second the server answered.
// What the service could reach if HTTP, JSON and its own code cost nothing.
//
//   db_ceiling HOST PORT USER PASSWORD DATABASE CONNECTIONS SECONDS
//
// Prints one line: "CEILING-RESULT listings=N seconds=S listings_per_s=R errors=E".

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::string_view kListFiles = "SELECT * FROM `files`  WHERE `files`.`deleted_at` IS NULL";
constexpr std::string_view kSetNames = "SET NAMES utf8mb4";
constexpr unsigned long kMaxPacket = 4 << 20;

struct Target {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// Shared by all connection threads, hence atomic. A thread stops at its first error, so `errors`
// also counts the connections that dropped out.
struct Counters {
  std::atomic<long> listings{0};
  std::atomic<long> errors{0};
};

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// The same session set-up as the service's connections, so that the server does the same work.
MysqlPtr Connect(const Target& t) {
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return nullptr;
  // Without this the client library would take a Unix socket for the host name "localhost" and
  // leave TCP's cost out of the measurement.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned long max_packet = kMaxPacket;
  mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  mysql_optionsv(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8");
  if (!mysql_real_connect(mysql.get(), t.host.c_str(), t.user.c_str(), t.password.c_str(), t.database.c_str(), t.port,
                          nullptr, 0)) {
    std::fprintf(stderr, "db_ceiling: connect: %s\n", mysql_error(mysql.get()));
    return nullptr;
  }
  if (mysql_real_query(mysql.get(), kSetNames.data(), kSetNames.size()) != 0) return nullptr;
  return mysql;
}

// Three keys give "IN (?,?,?)". Zero keys would give an empty list, which is a syntax error in
// MySQL; ListOnce returns before it comes to that.
std::string StoragesStatement(std::size_t keys) {
  std::string text = "SELECT * FROM `storages`  WHERE `storages`.`deleted_at` IS NULL AND ((`id` IN (";
  for (std::size_t i = 0; i < keys; ++i) text += i == 0 ? "?" : ",?";
  return text + ")))";
}

/// One connection's loop: the files as text, then their storages through a statement prepared once per key count.
class Lister {
 public:
  explicit Lister(MysqlPtr mysql) : mysql_(std::move(mysql)) {}

  bool ListOnce() {
    MYSQL* m = mysql_.get();
    if (mysql_real_query(m, kListFiles.data(), kListFiles.size()) != 0) return false;
    // Reads the whole result to the client, which leaves the connection free for the storages
    // statement while these rows are still in use.
    ResultPtr files(mysql_store_result(m));
    if (!files) return false;
    const unsigned columns = mysql_num_fields(files.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(files.get());
    // One past the last column stands for "not found".
    unsigned storage_column = columns;
    for (unsigned i = 0; i < columns; ++i)
      if (std::strcmp(fields[i].name, "storage_id") == 0) storage_column = i;
    if (storage_column == columns) return false;

    keys_.clear();
    seen_.clear();
    while (MYSQL_ROW row = mysql_fetch_row(files.get())) {
      if (row[storage_column] == nullptr) continue;
      const unsigned long long key = std::strtoull(row[storage_column], nullptr, 10);
      // Keys keep the order of their first appearance: rows with 7, 7, NULL, 0 and 9 give 7 and 9.
      if (key != 0 && seen_.insert(key).second) keys_.push_back(key);
    }
    // With no storage to load, the files statement alone counts as a full listing.
    if (keys_.empty()) return true;
    return LoadStorages();
  }

 private:
  bool LoadStorages() {
    // The number of placeholders is part of a statement's text, so each key count needs its own. A
    // count met for the first time gets an empty slot here, filled below; a failed prepare empties
    // it again, so that it is not taken for a usable statement.
    StmtPtr& stmt = prepared_[keys_.size()];
    if (!stmt) {
      stmt.reset(mysql_stmt_init(mysql_.get()));
      const std::string text = StoragesStatement(keys_.size());
      if (!stmt || mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) {
        stmt.reset();
        return false;
      }
      // Makes mysql_stmt_store_result work out each column's max_length, which sizes the buffers
      // below; it would stay 0 otherwise.
      my_bool update_max_length = 1;
      mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    }
    std::vector<MYSQL_BIND> params(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      params[i].buffer_type = MYSQL_TYPE_LONGLONG;
      // Points into keys_, which must therefore stay unchanged until the statement has been
      // executed.
      params[i].buffer = &keys_[i];
      params[i].is_unsigned = 1;
    }
    if (mysql_stmt_bind_param(stmt.get(), params.data()) || mysql_stmt_execute(stmt.get()) != 0 ||
        mysql_stmt_store_result(stmt.get()) != 0)
      return false;
    // Every column fetched into a buffer, as a reader of the rows would.
    ResultPtr meta(mysql_stmt_result_metadata(stmt.get()));
    const unsigned columns = meta ? mysql_num_fields(meta.get()) : 0;
    const MYSQL_FIELD* fields = meta ? mysql_fetch_fields(meta.get()) : nullptr;
    std::vector<MYSQL_BIND> result(columns);
    std::vector<std::vector<char>> buffers(columns);
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns);
    for (unsigned i = 0; i < columns; ++i) {
      // The floor of sizeof(MYSQL_TIME) is for date columns, which arrive as that struct and not
      // as text. A column whose longest value has 100 bytes gets 101.
      buffers[i].resize(std::max<unsigned long>(fields[i].max_length, sizeof(MYSQL_TIME)) + 1);
      result[i].buffer_type = fields[i].type;
      result[i].buffer = buffers[i].data();
      result[i].buffer_length = static_cast<unsigned long>(buffers[i].size());
      result[i].length = &lengths[i];
      result[i].is_null = &nulls[i];
    }
    bool ok = columns == 0 || mysql_stmt_bind_result(stmt.get(), result.data()) == 0;
    while (ok) {
      const int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      // 1 is the error code; 0 and MYSQL_DATA_TRUNCATED both go on to the next row.
      if (rc == 1) ok = false;
    }
    // Needed on failure too: it releases the rows and lets the kept statement be executed again by
    // the next listing.
    mysql_stmt_free_result(stmt.get());
    return ok;
  }

  // Declared before prepared_, so destroyed after it: the statements are closed while their
  // connection still exists.
  MysqlPtr mysql_;
  std::vector<unsigned long long> keys_;
  std::unordered_set<unsigned long long> seen_;
  std::unordered_map<std::size_t, StmtPtr> prepared_;
};

// The clock is read between listings only, so one begun just before `until` runs to its end and is
// counted. The first failure ends this connection's part, while the others carry on.
void Run(const Target& target, std::chrono::steady_clock::time_point until, Counters& counters) {
  MysqlPtr mysql = Connect(target);
  if (!mysql) {
    ++counters.errors;
    return;
  }
  Lister lister(std::move(mysql));
  while (std::chrono::steady_clock::now() < until) {
    if (lister.ListOnce()) {
      ++counters.listings;
    } else {
      ++counters.errors;
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: db_ceiling HOST PORT USER PASSWORD DATABASE CONNECTIONS SECONDS\n");
    return 2;
  }
  Target target{argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3], argv[4], argv[5]};
  const int connections = std::atoi(argv[6]);
  const double seconds = std::atof(argv[7]);
  if (connections <= 0 || seconds <= 0) {
    std::fprintf(stderr, "db_ceiling: CONNECTIONS and SECONDS must be positive\n");
    return 2;
  }
  // Must come before the threads start: mysql_init would otherwise do this set-up itself, and that
  // is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);

  Counters counters;
  // Taken before the threads connect, so the time for connecting is part of the measured time.
  const auto start = std::chrono::steady_clock::now();
  const auto until =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      // Brackets all of the thread's use of the library; Run has closed its connection by the time
      // mysql_thread_end is called.
      mysql_thread_init();
      Run(target, until, counters);
      mysql_thread_end();
    });
  }
  for (auto& t : threads) t.join();
  // Measured after the joins and not taken from SECONDS, because the last listings may finish past
  // `until`.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long listings = counters.listings.load();
  std::printf("CEILING-RESULT listings=%ld seconds=%.3f listings_per_s=%.1f errors=%ld\n", listings, elapsed,
              static_cast<double>(listings) / elapsed, counters.errors.load());
  mysql_library_end();
  return counters.errors.load() == 0 ? 0 : 1;
}
