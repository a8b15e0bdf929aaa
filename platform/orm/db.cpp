/*
 * Runs the mapper's statements and turns database values into C++ ones. A session sends on its own
 * connection once Begin has acquired one, and through the pool otherwise. It shares an error list
 * with its caller: a recorded failure stops the later recorded statements and makes End roll back
 * instead of commit. Migrate works through the same session, while the remaining functions map
 * result columns to fields and convert single cells.
 */
#include "platform/orm/db.hpp"

namespace velk::orm::detail {

Session::~Session() { End(); }

sql::DbError Session::Send(std::string_view text, const std::vector<sql::Value>& params, sql::ResultSet& out) {
  // Callers reuse one result for several statements, so rows of the previous one must not linger.
  out = sql::ResultSet{};
  if (conn_) return params.empty() ? conn_.Query(text, out) : conn_.Execute(text, params, out);
  return params.empty() ? pool_.Query(text, out) : pool_.Execute(text, params, out);
}

bool Session::Run(std::string_view text, const std::vector<sql::Value>& params, sql::ResultSet& out) {
  // Nothing is sent once an error is recorded, which lets callers issue statements in a row
  // without checking each.
  if (errors_.Failed()) return false;
  const sql::DbError err = Send(text, params, out);
  errors_.Add(err.error);
  return !err;
}

bool Session::RunEach(std::string_view text, const std::vector<sql::Value>& params, const sql::RowHandler& on_row,
                      sql::ResultSet& out) {
  if (errors_.Failed()) return false;
  out = sql::ResultSet{};
  const sql::DbError err =
      params.empty()
          ? (conn_ ? conn_.QueryEach(text, on_row, out) : pool_.QueryEach(text, on_row, out))
          : (conn_ ? conn_.ExecuteEach(text, params, on_row, out) : pool_.ExecuteEach(text, params, on_row, out));
  errors_.Add(err.error);
  // True speaks for the statement alone: the row handler may have recorded conversion errors of
  // its own.
  return !err;
}

// Neither consults nor adds to the recorded errors, so the query goes out even after a failure.
sql::DbError Session::RunUnrecorded(std::string_view text, const std::vector<sql::Value>& params, sql::ResultSet& out) {
  return Send(text, params, out);
}

bool Session::Begin() {
  if (errors_.Failed()) return false;
  // From here on Send uses this one connection, which keeps BEGIN, the statements and the COMMIT
  // together.
  const sql::DbError err = pool_.Acquire(conn_);
  if (err) {
    errors_.Add(err.error);
    return false;
  }
  sql::ResultSet ignored;
  if (!Run(kBegin, {}, ignored)) {
    // No transaction to end; the connection goes back (or is closed when broken).
    conn_.Release();
    return false;
  }
  return true;
}

// Operations call this before they take the result from the error list: a failed commit recorded
// later, by the destructor, would not reach the caller.
void Session::End() {
  if (!conn_) return;
  sql::ResultSet ignored;
  // Both endings use Send, because Run refuses to send once an error is recorded, which is exactly
  // when the rollback is needed.
  if (errors_.Failed()) {
    // The rollback's own failure adds nothing: the operation has already failed.
    Send(kRollback, {}, ignored);
  } else {
    sql::DbError committed = Send(kCommit, {}, ignored);
    // The connection went while the COMMIT or its answer was on the way: the server may have committed or not.
    if (committed && (committed.TimedOut() || committed.number == sql::kServerLostError ||
                      committed.number == sql::kServerGoneError || committed.number == sql::kConnectionKilledError))
      committed.error = error::Error::OutcomeUnknown(std::string(kOutcomeUnknown));
    errors_.Add(committed.error);
  }
  conn_.Release();
}

namespace {

std::string TextOf(const sql::Value& v) {
  if (const auto* s = v.If<std::string>()) return *s;
  return {};
}

std::uint64_t CountOf(const sql::ResultSet& r) {
  if (r.rows.empty() || r.rows.front().empty()) return 0;
  std::uint64_t n = 0;
  Assign(n, r.rows.front().front());
  return n;
}

// One existence query, after its "SELECT DATABASE()"; a failing query counts as 0.
std::uint64_t Count(Session& s, std::string_view query, std::vector<sql::Value> more) {
  sql::ResultSet r;
  std::string database;
  // A DbError is true on failure, so the name is read only after a successful query and stays
  // empty otherwise.
  if (!s.RunUnrecorded(kCurrentDatabase, {}, r) && !r.rows.empty() && !r.rows.front().empty())
    database = TextOf(r.rows.front().front());
  std::vector<sql::Value> params;
  params.reserve(more.size() + 1);
  // The database name goes to the first placeholder and the caller's values to those after it.
  params.emplace_back(std::move(database));
  for (sql::Value& v : more) params.push_back(std::move(v));
  if (s.RunUnrecorded(query, params, r)) return 0;
  return CountOf(r);
}

}  // namespace

void Migrate(Session& s, const TableInfo& t) {
  sql::ResultSet ignored;
  // A failed existence query counts as 0 too, so the CREATE is then attempted and its own error is
  // the one recorded.
  if (Count(s, kTableExists, {t.name}) == 0) {
    s.Run(CreateTableStatement(t), {}, ignored);
  } else {
    for (const FieldInfo& f : t.fields) {
      // The association field is asked about too, though it never has a column.
      if (Count(s, kColumnExists, {t.name, f.column}) == 0 && f.IsColumn())
        s.Run(AddColumnStatement(t, f), {}, ignored);
    }
  }
  // Indexes come last because the columns they cover must exist by then.
  for (const FieldInfo& f : t.fields) {
    if ((f.marks & record::kIndex) == 0 || !f.IsColumn()) continue;
    if (Count(s, kIndexExists, {t.name, IndexNameOf(t, f)}) == 0) s.Run(CreateIndexStatement(t, f), {}, ignored);
  }
}

std::vector<int> ColumnsOf(const TableInfo& table, const std::vector<std::string>& result_columns) {
  // -1 marks a field the result has no column for. With fields id and name, the result columns
  // name, id, name give {1, 0}.
  std::vector<int> columns(table.fields.size(), -1);
  for (std::size_t c = 0; c < result_columns.size(); ++c) {
    const int field = table.ColumnIndex(result_columns[c]);
    // The first column of a name wins, as a lookup by name would find it.
    if (field >= 0 && columns[static_cast<std::size_t>(field)] < 0)
      columns[static_cast<std::size_t>(field)] = static_cast<int>(c);
  }
  return columns;
}

error::Error ConversionError(const TableInfo& table, std::size_t field, const sql::Value& value) {
  // The order must follow the alternatives of the value's variant, whose index picks the name.
  static constexpr const char* kNames[] = {"NULL", "int64", "uint64", "text", "time"};
  const FieldInfo& f = table.fields[field];
  return error::Error("converting column `" + f.column + "` of `" + table.name + "`: a " + kNames[value.Get().index()] +
                      " value does not fit field " + f.field);
}

// NULL becomes the empty string and numbers become decimal text; a time is refused and leaves out
// unchanged.
bool Assign(std::string& out, const sql::Value& v) {
  if (v.IsNull()) {
    out.clear();
  } else if (const auto* s = v.If<std::string>()) {
    out = *s;
  } else if (const auto* i = v.If<std::int64_t>()) {
    out = std::to_string(*i);
  } else if (const auto* u = v.If<std::uint64_t>()) {
    out = std::to_string(*u);
  } else {
    return false;
  }
  return true;
}

// NULL becomes a default Time, so the caller cannot tell the two apart; the optional overload
// below keeps NULL as an empty optional.
bool Assign(time::Time& out, const sql::Value& v) {
  if (v.IsNull()) {
    out = time::Time();
  } else if (const auto* t = v.If<time::Time>()) {
    out = *t;
  } else {
    return false;
  }
  return true;
}

bool Assign(std::optional<time::Time>& out, const sql::Value& v) {
  if (v.IsNull()) {
    out.reset();
  } else if (const auto* t = v.If<time::Time>()) {
    out = *t;
  } else {
    return false;
  }
  return true;
}

}  // namespace velk::orm::detail
