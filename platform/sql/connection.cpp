#include "platform/sql/connection.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/sql/bindings_detail.hpp"
#include "platform/sql/nonblocking_detail.hpp"
#include "platform/sql/statement_cache_detail.hpp"
#include "platform/sql/value_conversion_detail.hpp"

namespace velk::sql {
namespace {

using detail::Await;
using detail::Kind;
using detail::MysqlPtr;
using detail::ResultPtr;
using detail::StmtPtr;
using detail::Waits;

constexpr unsigned long kMaxPacket = 4UL << 20;

int RealQuery(Waits& waits, std::string_view text) {
  return Await(waits, mysql_real_query_start, mysql_real_query_cont, waits.mysql, text.data(),
               static_cast<unsigned long>(text.size()));
}

// A result read row by row: freeing it reads off the rest of its rows, so that wait suspends too.
struct StreamedResultFreer {
  Waits* waits = nullptr;
  void operator()(MYSQL_RES* res) const { Await(*waits, mysql_free_result_start, mysql_free_result_cont, res); }
};
using StreamedResultPtr = std::unique_ptr<MYSQL_RES, StreamedResultFreer>;

// Frees an executed statement's result whichever way its reader returns, so the statement can run again: rows not
// yet fetched are read off the connection first, which suspends as every wait does.
class StatementResultFreer {
 public:
  StatementResultFreer(Waits& waits, MYSQL_STMT* stmt) : waits_(waits), stmt_(stmt) {}
  StatementResultFreer(const StatementResultFreer&) = delete;
  StatementResultFreer& operator=(const StatementResultFreer&) = delete;
  ~StatementResultFreer() { Await(waits_, mysql_stmt_free_result_start, mysql_stmt_free_result_cont, stmt_); }

 private:
  Waits& waits_;
  MYSQL_STMT* stmt_;
};

DbError FromNumber(unsigned number, const char* message) {
  DbError probe{number, {}};
  if (probe.IsClientError()) return DbError{number, error::Error(message)};
  return DbError{number, error::Error("Error " + std::to_string(number) + ": " + message)};
}

// The result's column names into `out`, and how the values of each column are read.
std::vector<Kind> TakeColumns(MYSQL_RES* res, ResultSet& out) {
  const unsigned columns = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<Kind> kinds(columns);
  out.columns.reserve(columns);
  for (unsigned i = 0; i < columns; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    kinds[i] = detail::KindOf(fields[i]);
  }
  return kinds;
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

struct Connection::Impl {
  // Declared first so that it is destroyed last: statements must be closed before their connection.
  MysqlPtr mysql;
  detail::StatementCache statements{kStatementCacheSize};
  // After the statements, so that it is unregistered before they are closed and the socket with the handle.
  io::Watch watch;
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

  // The cached statement for `text`, prepared now when there is none.
  DbError Prepared(std::string_view text, MYSQL_STMT*& out) {
    if ((out = statements.Find(text)) != nullptr) return {};
    StmtPtr stmt(mysql_stmt_init(mysql.get()));
    if (!stmt) return Fail();
    if (Await(waits, mysql_stmt_prepare_start, mysql_stmt_prepare_cont, stmt.get(), text.data(),
              static_cast<unsigned long>(text.size())) != 0)
      return FailStmt(stmt.get());
    my_bool update_max_length = 1;
    mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    out = statements.Add(text, std::move(stmt));
    return {};
  }

  DbError Start(MYSQL_STMT* stmt, const std::vector<Value>& params, ResultPtr& meta, ResultSet& out);
  DbError FetchAll(MYSQL_STMT* stmt, detail::ResultBindings& bindings, ResultSet& out);
  DbError FetchEach(MYSQL_STMT* stmt, detail::ResultBindings& bindings, const RowHandler& on_row, ResultSet& out,
                    bool& handed_over);
  DbError RunStored(MYSQL_STMT* stmt, const std::vector<Value>& params, ResultSet& out);
  DbError RunStreamed(MYSQL_STMT* stmt, const std::vector<Value>& params, const RowHandler& on_row, ResultSet& out,
                      bool& handed_over);
  template <class Run>
  DbError RunCached(std::string_view text, ResultSet& out, const bool& handed_over, Run run);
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
  made.impl_->waits.watch = &made.impl_->watch;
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
      const std::string_view field(row[i], lengths[i]);
      if (!detail::ReadText(kinds[i], field, values[i])) {
        out.rows.clear();
        return detail::FromText(kinds[i], field, values[i]);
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
      } else if (const std::string_view field(row[i], lengths[i]); !detail::ReadText(kinds[i], field, values[i])) {
        failed = detail::FromText(kinds[i], field, values[i]);
      }
    }
    if (!failed) on_row(out.columns, values);
  }
  if (mysql_errno(m) != 0) return impl_->Fail();
  if (failed) return failed;
  out.affected_rows = mysql_affected_rows(m);
  return {};
}

DbError Connection::Impl::Start(MYSQL_STMT* stmt, const std::vector<Value>& params, ResultPtr& meta, ResultSet& out) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return DbError::Make("sql: statement expects " + std::to_string(expected) + " parameters, got " +
                         std::to_string(params.size()));
  }
  detail::ParamBindings bindings(params);
  if (!bindings.BindTo(stmt)) return FailStmt(stmt);
  if (Await(waits, mysql_stmt_execute_start, mysql_stmt_execute_cont, stmt) != 0) return FailStmt(stmt);
  meta.reset(mysql_stmt_result_metadata(stmt));
  if (meta) return {};
  if (mysql_stmt_errno(stmt) != 0) return FailStmt(stmt);
  out.affected_rows = mysql_stmt_affected_rows(stmt);
  out.last_insert_id = mysql_stmt_insert_id(stmt);
  return {};
}

DbError Connection::Impl::FetchAll(MYSQL_STMT* stmt, detail::ResultBindings& bindings, ResultSet& out) {
  out.rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(stmt)));
  for (;;) {
    const int rc = Await(waits, mysql_stmt_fetch_start, mysql_stmt_fetch_cont, stmt);
    if (rc == MYSQL_NO_DATA) return {};
    if (rc == 1) return FailStmt(stmt);
    if (DbError err = bindings.Read(stmt, out.rows.emplace_back())) {
      out.rows.clear();
      return err;
    }
  }
}

DbError Connection::Impl::FetchEach(MYSQL_STMT* stmt, detail::ResultBindings& bindings, const RowHandler& on_row,
                                    ResultSet& out, bool& handed_over) {
  std::vector<Value> row;
  DbError failed;
  for (;;) {
    const int rc = Await(waits, mysql_stmt_fetch_start, mysql_stmt_fetch_cont, stmt);
    if (rc == MYSQL_NO_DATA) return failed;
    if (rc == 1) return FailStmt(stmt);
    // After a value that cannot be read the rows are still fetched to the end, so the connection stays in step.
    if (failed) continue;
    failed = bindings.Read(stmt, row);
    if (failed) continue;
    handed_over = true;
    on_row(out.columns, row);
  }
}

DbError Connection::Impl::RunStored(MYSQL_STMT* stmt, const std::vector<Value>& params, ResultSet& out) {
  ResultPtr meta;
  if (DbError err = Start(stmt, params, meta, out); err || !meta) return err;
  if (Await(waits, mysql_stmt_store_result_start, mysql_stmt_store_result_cont, stmt) != 0) return FailStmt(stmt);
  const StatementResultFreer freer(waits, stmt);
  detail::ResultBindings bindings(meta.get());
  out.columns = bindings.Columns();
  if (!bindings.BindTo(stmt)) return FailStmt(stmt);
  if (DbError err = FetchAll(stmt, bindings, out)) return err;
  out.affected_rows = mysql_stmt_affected_rows(stmt);
  return {};
}

DbError Connection::Impl::RunStreamed(MYSQL_STMT* stmt, const std::vector<Value>& params, const RowHandler& on_row,
                                      ResultSet& out, bool& handed_over) {
  ResultPtr meta;
  if (DbError err = Start(stmt, params, meta, out); err || !meta) return err;
  // Without mysql_stmt_store_result each fetch reads the next row off the connection.
  const StatementResultFreer freer(waits, stmt);
  detail::ResultBindings bindings(meta.get());
  out.columns = bindings.Columns();
  if (!bindings.BindTo(stmt)) return FailStmt(stmt);
  if (DbError err = FetchEach(stmt, bindings, on_row, out, handed_over)) return err;
  out.affected_rows = mysql_stmt_affected_rows(stmt);
  return {};
}

template <class Run>
DbError Connection::Impl::RunCached(std::string_view text, ResultSet& out, const bool& handed_over, Run run) {
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* stmt = nullptr;
    if (DbError err = Prepared(text, stmt)) return err;
    DbError err = run(stmt);
    // A cached statement goes stale when a table it uses changes: the server asks for a new prepare, or the
    // client refuses a result whose columns differ from those seen at prepare time.
    const bool stale = err.number == ER_NEED_REPREPARE || err.number == CR_NEW_STMT_METADATA;
    if (err && stale && attempt == 0 && !handed_over) {
      statements.Forget(text);
      out = ResultSet{};
      continue;
    }
    if (err) {
      out = ResultSet{};
      if (broken || stale) statements.Forget(text);
    }
    return err;
  }
}

DbError Connection::Execute(std::string_view text, const std::vector<Value>& params, ResultSet& out) {
  out = ResultSet{};
  if (!IsOpen()) return DbError::Make("sql: connection is closed");
  static constexpr bool kNoRowsHandedOver = false;
  return impl_->RunCached(text, out, kNoRowsHandedOver,
                          [&](MYSQL_STMT* stmt) { return impl_->RunStored(stmt, params, out); });
}

DbError Connection::ExecuteEach(std::string_view text, const std::vector<Value>& params, const RowHandler& on_row,
                                ResultSet& out) {
  out = ResultSet{};
  if (!IsOpen()) return DbError::Make("sql: connection is closed");
  bool handed_over = false;
  return impl_->RunCached(text, out, handed_over,
                          [&](MYSQL_STMT* stmt) { return impl_->RunStreamed(stmt, params, on_row, out, handed_over); });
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

std::size_t Connection::CachedStatements() const { return impl_ ? impl_->statements.Size() : 0; }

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
