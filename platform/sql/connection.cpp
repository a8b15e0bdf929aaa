#include "platform/sql/connection.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/io/coroutine_scope.hpp"
#include "platform/time/time_text.hpp"

namespace velk::sql {
namespace {

constexpr unsigned long kMaxPacket = 4UL << 20;

// How long a close may wait for the socket: closing never waits for an answer, only for room to send its goodbye.
constexpr std::chrono::milliseconds kCloseLimit{1000};

// What the waits of one connection share: its handle, the longest any one wait may take, and whether one ran out.
struct Waits {
  MYSQL* mysql = nullptr;
  std::chrono::milliseconds limit{kCloseLimit};
  bool timed_out = false;
  OpeningCut* cut = nullptr;  // told of the socket while a connection is being opened
};

// Waits on the connection's socket for what a non-blocking call asked for; returns what happened. A wait that
// runs past the limit shuts the socket down and reports it ready, so that the call fails on its next step however
// far it was; the caller sees `timed_out`.
int AwaitSocket(Waits& waits, int wanted) {
  MYSQL* mysql = waits.mysql;
  std::chrono::milliseconds timeout = waits.limit;
  const bool library_limit = (wanted & MYSQL_WAIT_TIMEOUT) != 0;
  if (library_limit) timeout = std::min(timeout, std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql)));
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if ((wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) == 0 || fd < 0) return MYSQL_WAIT_TIMEOUT;
  if (waits.cut != nullptr) waits.cut->Arm(fd);
  // Readable covers an exceptional condition too; a call that asks for both is served by its next try.
  const bool read = (wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
  const int ready = wanted & (read ? (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT) : MYSQL_WAIT_WRITE);
  if (io::WaitReady(fd, read ? io::Readiness::kReadable : io::Readiness::kWritable, timeout)) return ready;
  if (library_limit && timeout < waits.limit) return MYSQL_WAIT_TIMEOUT;
  waits.timed_out = true;
  ::shutdown(fd, SHUT_RDWR);
  return ready;
}

// Runs one call of the library's non-blocking interface to its end: `start` begins it and `cont` goes on with what
// the connection's socket became ready for, each returning what the call waits for, 0 once it is done. The wait
// suspends the coroutine on its loop, or polls outside one. The call's result comes back through its first parameter.
template <class Result, class Handle, class... Params, class... Args>
Result Await(Waits& waits, int (*start)(Result*, Handle*, Params...), int (*cont)(Result*, Handle*, int),
             Handle* handle, Args... args) {
  Result result{};
  for (int wanted = start(&result, handle, args...); wanted != 0;)
    wanted = cont(&result, handle, AwaitSocket(waits, wanted));
  return result;
}

// Await for a call without a result (closing, freeing).
template <class Handle>
void Await(Waits& waits, int (*start)(Handle*), int (*cont)(Handle*, int), Handle* handle) {
  for (int wanted = start(handle); wanted != 0;) wanted = cont(handle, AwaitSocket(waits, wanted));
}

struct MysqlCloser {
  void operator()(MYSQL* mysql) const {
    Waits waits{mysql};
    Await(waits, mysql_close_start, mysql_close_cont, mysql);
  }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const {
    Waits waits{stmt->mysql};
    Await(waits, mysql_stmt_close_start, mysql_stmt_close_cont, stmt);
  }
};

int RealQuery(Waits& waits, std::string_view text) {
  return Await(waits, mysql_real_query_start, mysql_real_query_cont, waits.mysql, text.data(),
               static_cast<unsigned long>(text.size()));
}

struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
// A result read row by row: freeing it reads off the rest of its rows, so that wait suspends too.
struct StreamedResultFreer {
  Waits* waits = nullptr;
  void operator()(MYSQL_RES* res) const { Await(*waits, mysql_free_result_start, mysql_free_result_cont, res); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;
using StreamedResultPtr = std::unique_ptr<MYSQL_RES, StreamedResultFreer>;

DbError FromNumber(unsigned number, const char* message) {
  DbError probe{number, {}};
  if (probe.IsClientError()) return DbError{number, error::Error(message)};
  return DbError{number, error::Error("Error " + std::to_string(number) + ": " + message)};
}

enum class Kind { kSigned, kUnsigned, kTime, kText };

Kind KindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) != 0 ? Kind::kUnsigned : Kind::kSigned;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::kTime;
    default:
      return Kind::kText;
  }
}

// The result's column names into `out`, and how the values of each column are read.
std::vector<Kind> TakeColumns(MYSQL_RES* res, ResultSet& out) {
  const unsigned columns = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<Kind> kinds(columns);
  out.columns.reserve(columns);
  for (unsigned i = 0; i < columns; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    kinds[i] = KindOf(fields[i]);
  }
  return kinds;
}

// One column value in text form, converted by the column's kind.
DbError FromText(Kind kind, std::string_view text, Value& out) {
  switch (kind) {
    case Kind::kSigned: {
      std::int64_t v = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc{})
        return DbError::Make("invalid integer: " + std::string(text));
      out = Value(v);
      return {};
    }
    case Kind::kUnsigned: {
      std::uint64_t v = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc{})
        return DbError::Make("invalid integer: " + std::string(text));
      out = Value(v);
      return {};
    }
    case Kind::kTime: {
      time::Time t;
      if (DbError err = ParseTime(text, t)) return err;
      out = Value(t);
      return {};
    }
    case Kind::kText:
      break;
  }
  out = Value(std::string(text));
  return {};
}

DbError FromMysqlTime(const MYSQL_TIME& t, Value& out) {
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
      t.second_part == 0) {
    out = Value(time::Time());
    return {};
  }
  time::CivilTime civil;
  civil.year = t.year;
  civil.month = static_cast<int>(t.month);
  civil.day = static_cast<int>(t.day);
  civil.hour = static_cast<int>(t.hour);
  civil.minute = static_cast<int>(t.minute);
  civil.second = static_cast<int>(t.second);
  civil.nanos = static_cast<std::int32_t>(t.second_part * 1000);
  const std::optional<time::Time> time = LocalTimeFromCivil(civil);
  if (!time) {
    std::string text = "invalid time: ";
    time::AppendSqlDateTime(text, civil, time::SqlFraction::kMicros);
    return DbError::Make(std::move(text));
  }
  out = Value(*time);
  return {};
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

struct Connection::Impl {
  struct Cached {
    std::string text;
    StmtPtr stmt;
  };

  // Declared first so that it is destroyed last: statements must be closed before their connection.
  MysqlPtr mysql;
  std::list<Cached> statements;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> by_text;
  std::chrono::seconds timeout{0};
  Waits waits;
  int socket_fd = -1;
  bool broken = false;
  std::atomic<bool> cut{false};  // set by Cut, from any thread

  // The error of a call that timed out; every later call on the connection fails too, its socket being shut.
  DbError TimedOut() {
    broken = true;
    return DbError::TimedOutAfter(timeout);
  }
  DbError Fail() {
    if (waits.timed_out) return TimedOut();
    DbError err = FromNumber(mysql_errno(mysql.get()), mysql_error(mysql.get()));
    if (err.IsClientError() || err.number == kConnectionKilledError) broken = true;
    return err;
  }
  // A text statement that gave no result set: failed, or one without rows, whose counters go into `out`.
  DbError WithoutRows(ResultSet& out) {
    MYSQL* m = mysql.get();
    if (mysql_field_count(m) != 0) return Fail();
    out.affected_rows = mysql_affected_rows(m);
    out.last_insert_id = mysql_insert_id(m);
    return {};
  }
  DbError FailStmt(MYSQL_STMT* stmt) {
    if (waits.timed_out) return TimedOut();
    DbError err = FromNumber(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
    // New result metadata is the statement's problem, not the connection's: closing the statement resyncs.
    if ((err.IsClientError() && err.number != CR_NEW_STMT_METADATA) || err.number == kConnectionKilledError)
      broken = true;
    return err;
  }

  void Forget(std::string_view text) {
    auto it = by_text.find(text);
    if (it == by_text.end()) return;
    auto entry = it->second;
    by_text.erase(it);
    statements.erase(entry);
  }

  DbError Prepared(std::string_view text, MYSQL_STMT*& out) {
    if (auto it = by_text.find(text); it != by_text.end()) {
      statements.splice(statements.begin(), statements, it->second);
      out = it->second->stmt.get();
      return {};
    }
    StmtPtr stmt(mysql_stmt_init(mysql.get()));
    if (!stmt) return Fail();
    if (Await(waits, mysql_stmt_prepare_start, mysql_stmt_prepare_cont, stmt.get(), text.data(),
              static_cast<unsigned long>(text.size())) != 0)
      return FailStmt(stmt.get());
    my_bool update_max_length = 1;
    mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    if (statements.size() >= kStatementCacheSize) {
      by_text.erase(statements.back().text);
      statements.pop_back();
    }
    statements.push_front(Cached{std::string(text), std::move(stmt)});
    by_text.emplace(statements.front().text, statements.begin());
    out = statements.front().stmt.get();
    return {};
  }

  DbError RunPrepared(MYSQL_STMT* stmt, const std::vector<Value>& params, ResultSet& out);
};

void OpeningCut::Cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool OpeningCut::WasCut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

void OpeningCut::Arm(int fd) {
  std::lock_guard lock(mutex_);
  if (fd_ == fd) return;
  fd_ = fd;
  if (cut_) ::shutdown(fd_, SHUT_RDWR);
}

void OpeningCut::Disarm() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

DbError Connection::Open(const Options& options, Connection& out, OpeningCut* cut) {
  InitLibraryOnce();
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return DbError::Make("mysql_init: out of memory");
  // Declared after the handle, so that the socket is forgotten before it is closed, on every way out.
  struct DisarmOnExit {
    OpeningCut* cut;
    ~DisarmOnExit() {
      if (cut != nullptr) cut->Disarm();
    }
  } disarm{cut};
  MYSQL* m = mysql.get();
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  my_bool reconnect = 0;
  unsigned long max_packet = kMaxPacket;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  // "utf8" is utf8_general_ci (collation 33) in the handshake; utf8mb4 follows with SET NAMES.
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8");
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, "mysql_native_password");
  // Every network step goes through the non-blocking interface, so that a statement never holds a loop's thread.
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
  // No TLS (the library's default). The library's own time-outs are left unset: its non-blocking interface only
  // hands them to the waiter, so every wait gets the limit in AwaitSocket instead.
  const std::string host = options.host.empty() ? "127.0.0.1" : options.host;
  Waits waits{m, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout), false, cut};
  auto failed = [&] {
    if (waits.timed_out) return DbError::TimedOutAfter(options.timeout);
    return FromNumber(mysql_errno(m), mysql_error(m));
  };
  MYSQL* connected =
      Await(waits, mysql_real_connect_start, mysql_real_connect_cont, m, host.c_str(), options.user.c_str(),
            options.password.c_str(), options.database.c_str(), options.port, nullptr, 0UL);
  if (connected == nullptr) return failed();
  const int one = 1;
  const int fd = static_cast<int>(mysql_get_socket(m));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  static constexpr std::string_view kSetNames = "SET NAMES utf8mb4";
  if (RealQuery(waits, kSetNames) != 0) return failed();

  Connection made;
  made.impl_ = std::make_unique<Impl>();
  made.impl_->mysql = std::move(mysql);
  made.impl_->timeout = options.timeout;
  made.impl_->waits = waits;
  made.impl_->waits.cut = nullptr;
  made.impl_->socket_fd = fd;
  out = std::move(made);
  return {};
}

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::IsOpen() const { return impl_ && impl_->mysql; }

DbError Connection::Query(std::string_view text, ResultSet& out) {
  out = ResultSet{};
  if (!IsOpen()) return DbError::Make("sql: connection is closed");
  MYSQL* m = impl_->mysql.get();
  if (RealQuery(impl_->waits, text) != 0) return impl_->Fail();
  ResultPtr res(Await(impl_->waits, mysql_store_result_start, mysql_store_result_cont, m));
  if (!res) return impl_->WithoutRows(out);
  const std::vector<Kind> kinds = TakeColumns(res.get(), out);
  const unsigned columns = static_cast<unsigned>(kinds.size());
  out.rows.reserve(mysql_num_rows(res.get()));
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<Value>& values = out.rows.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (row[i] == nullptr) continue;
      if (DbError err = FromText(kinds[i], std::string_view(row[i], lengths[i]), values[i])) {
        out.rows.clear();
        return err;
      }
    }
  }
  out.affected_rows = mysql_affected_rows(m);
  return {};
}

DbError Connection::QueryEach(std::string_view text, const RowHandler& on_row, ResultSet& out) {
  out = ResultSet{};
  if (!IsOpen()) return DbError::Make("sql: connection is closed");
  MYSQL* m = impl_->mysql.get();
  if (RealQuery(impl_->waits, text) != 0) return impl_->Fail();
  // Rows are read off the socket one by one (mysql_use_result itself reads nothing); freeing the result drains what
  // was not read.
  StreamedResultPtr res(mysql_use_result(m), StreamedResultFreer{&impl_->waits});
  if (!res) return impl_->WithoutRows(out);
  const std::vector<Kind> kinds = TakeColumns(res.get(), out);
  const unsigned columns = static_cast<unsigned>(kinds.size());
  std::vector<Value> values(columns);
  DbError failed;
  while (MYSQL_ROW row = Await(impl_->waits, mysql_fetch_row_start, mysql_fetch_row_cont, res.get())) {
    if (failed) continue;
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    for (unsigned i = 0; i < columns && !failed; ++i) {
      if (row[i] == nullptr) {
        values[i] = Value();
      } else {
        failed = FromText(kinds[i], std::string_view(row[i], lengths[i]), values[i]);
      }
    }
    if (!failed) on_row(out.columns, values);
  }
  if (mysql_errno(m) != 0) return impl_->Fail();
  if (failed) return failed;
  out.affected_rows = mysql_affected_rows(m);
  return {};
}

DbError Connection::Impl::RunPrepared(MYSQL_STMT* stmt, const std::vector<Value>& params, ResultSet& out) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return DbError::Make("sql: statement expects " + std::to_string(expected) + " parameters, got " +
                         std::to_string(params.size()));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<std::string> time_texts(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    const Value::Storage& v = params[i].Get();
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* s = std::get_if<std::int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(s);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (const auto* text = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = static_cast<unsigned long>(text->size());
    } else {
      time_texts[i] = FormatTime(std::get<time::Time>(v));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = time_texts[i].data();
      b.buffer_length = static_cast<unsigned long>(time_texts[i].size());
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) return FailStmt(stmt);
  if (Await(waits, mysql_stmt_execute_start, mysql_stmt_execute_cont, stmt) != 0) return FailStmt(stmt);

  ResultPtr meta(mysql_stmt_result_metadata(stmt));
  if (!meta) {
    if (mysql_stmt_errno(stmt) != 0) return FailStmt(stmt);
    out.affected_rows = mysql_stmt_affected_rows(stmt);
    out.last_insert_id = mysql_stmt_insert_id(stmt);
    return {};
  }
  if (Await(waits, mysql_stmt_store_result_start, mysql_stmt_store_result_cont, stmt) != 0) return FailStmt(stmt);
  // Frees the stored rows whichever way this returns, so the statement can run again.
  struct FreeResult {
    Waits& waits;
    MYSQL_STMT* stmt;
    ~FreeResult() { Await(waits, mysql_stmt_free_result_start, mysql_stmt_free_result_cont, stmt); }
  } free_result{waits, stmt};

  const unsigned columns = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<Kind> kinds(columns);
  std::vector<MYSQL_BIND> result(columns);
  std::vector<std::int64_t> ints(columns);
  std::vector<MYSQL_TIME> times(columns);
  std::vector<std::vector<char>> texts(columns);
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  std::vector<my_bool> errors(columns);
  out.columns.reserve(columns);
  for (unsigned i = 0; i < columns; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    kinds[i] = KindOf(fields[i]);
    MYSQL_BIND& b = result[i];
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
    switch (kinds[i]) {
      case Kind::kSigned:
      case Kind::kUnsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = kinds[i] == Kind::kUnsigned;
        break;
      case Kind::kTime:
        b.buffer_type = fields[i].type;
        b.buffer = &times[i];
        break;
      case Kind::kText:
        texts[i].resize(std::max<unsigned long>(fields[i].max_length, 1));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = static_cast<unsigned long>(texts[i].size());
        break;
    }
  }
  if (mysql_stmt_bind_result(stmt, result.data())) return FailStmt(stmt);
  out.rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(stmt)));
  for (;;) {
    const int rc = Await(waits, mysql_stmt_fetch_start, mysql_stmt_fetch_cont, stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return FailStmt(stmt);
    std::vector<Value>& values = out.rows.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (nulls[i]) continue;
      DbError err;
      switch (kinds[i]) {
        case Kind::kSigned:
          values[i] = Value(ints[i]);
          break;
        case Kind::kUnsigned:
          values[i] = Value(static_cast<std::uint64_t>(ints[i]));
          break;
        case Kind::kTime:
          err = FromMysqlTime(times[i], values[i]);
          break;
        case Kind::kText:
          // Cannot be cut short: the buffers are as long as the longest value (STMT_ATTR_UPDATE_MAX_LENGTH).
          values[i] = Value(std::string(texts[i].data(), std::min<std::size_t>(lengths[i], texts[i].size())));
          break;
      }
      if (err) {
        out.rows.clear();
        return err;
      }
    }
  }
  out.affected_rows = mysql_stmt_affected_rows(stmt);
  return {};
}

DbError Connection::Execute(std::string_view text, const std::vector<Value>& params, ResultSet& out) {
  out = ResultSet{};
  if (!IsOpen()) return DbError::Make("sql: connection is closed");
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* stmt = nullptr;
    if (DbError err = impl_->Prepared(text, stmt)) return err;
    DbError err = impl_->RunPrepared(stmt, params, out);
    // A cached statement goes stale when a table it uses changes: the server asks for a new prepare, or the
    // client refuses a result whose columns differ from those seen at prepare time.
    const bool stale = err.number == ER_NEED_REPREPARE || err.number == CR_NEW_STMT_METADATA;
    if (err && stale && attempt == 0) {
      impl_->Forget(text);
      out = ResultSet{};
      continue;
    }
    if (err) {
      out = ResultSet{};
      if (impl_->broken || stale) impl_->Forget(text);
    }
    return err;
  }
}

DbError Connection::Ping(std::optional<std::chrono::milliseconds> limit) {
  if (!IsOpen()) return DbError::Make("sql: connection is closed");
  MYSQL* m = impl_->mysql.get();
  Waits& waits = impl_->waits;
  const std::chrono::milliseconds usual = waits.limit;
  if (limit && *limit < usual) waits.limit = *limit;
  const int failed = Await(waits, mysql_ping_start, mysql_ping_cont, m);
  waits.limit = usual;
  if (failed == 0) return {};
  if (waits.timed_out && limit && *limit < usual) {
    impl_->broken = true;
    return DbError::TimedOutAfter(std::chrono::ceil<std::chrono::seconds>(*limit));
  }
  return impl_->Fail();
}

std::uint64_t Connection::ServerId() const { return IsOpen() ? mysql_thread_id(impl_->mysql.get()) : 0; }

std::size_t Connection::CachedStatements() const { return impl_ ? impl_->statements.size() : 0; }

bool Connection::IsBroken() const { return !IsOpen() || impl_->broken || impl_->cut.load(); }

void Connection::MarkBroken() {
  if (impl_) impl_->broken = true;
}

void Connection::Cut() {
  if (!IsOpen()) return;
  impl_->cut.store(true);
  ::shutdown(impl_->socket_fd, SHUT_RDWR);
}

bool Connection::LooksDead() const {
  if (!IsOpen()) return true;
  pollfd p{static_cast<int>(mysql_get_socket(impl_->mysql.get())), POLLIN, 0};
  // Between statements the server sends nothing: readable means closed (EOF) or an unasked error packet.
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

}  // namespace velk::sql
