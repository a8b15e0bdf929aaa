#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/orm/db_detail.hpp"
#include "platform/orm/errors.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/statements.hpp"
#include "platform/record/record.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/value.hpp"
#include "platform/time/time.hpp"

namespace velk::orm {

/// A caller's condition: its text goes into the WHERE clause as it is, wrapped in "((...))"; the values are bound
/// to its "?" placeholders, never spliced into the text.
struct Condition {
  std::string text;
  std::vector<sql::Value> params;
};

/// The condition that picks the record whose primary key is `id`.
inline Condition WhereID(sql::Value id) { return Condition{"id = ?", {std::move(id)}}; }

/// One column a partial update sets: the field's name ("StorageID") and its new value.
struct Assignment {
  std::string field;
  sql::Value value;
};

/// The order of a list read, ascending by one column, and the most rows it returns.
struct Ordering {
  std::string column;
  std::optional<std::uint64_t> limit;
};

/// The most keys one belongs-to read binds; more keys are read with several statements.
inline constexpr std::size_t kMaxKeysPerStatement = 10'000;

/// A statement with its parameters, run as part of a mapper operation.
struct Statement {
  std::string text;
  std::vector<sql::Value> params;
};

/// The mapper over a pool of MySQL connections. The pool is the caller's and must outlive the DB. Every operation
/// works on its own state, so one DB serves many threads at once; the per-type descriptions are shared and built
/// once. Operations return their error (errors met joined by "; ", or "record not found" alone) and write each
/// error but not-found to the mapper error log.
class DB {
 public:
  /// The source of "now" for time stamps.
  using Clock = std::function<time::Time()>;

  /// A mapper over `pool`, with Time::Now as its clock.
  explicit DB(sql::Pool& pool) : pool_(pool), clock_(&time::Time::Now) {}

  /// Replaces the clock (tests use a fixed one). Not safe while operations run.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  /// Creates or extends the tables of the types, one after the other in order; an error on one type stops the
  /// schema changes of the rest (their existence queries still go out).
  template <typename... T>
  error::Error AutoMigrate() const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    (detail::Migrate(session, Table<T>()), ...);
    return errors.Result();
  }

  /// Reads every live record that matches `c` (all live ones when its text is empty) into `out`, in the order the
  /// database returns them. No row is no error.
  template <typename T>
  error::Error Find(std::vector<T>& out, const Condition& c = {}) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    out.clear();
    ReadAll(session, Table<T>(), SelectStatement(Table<T>(), c.text), c.params, out);
    return errors.Result();
  }

  /// Find in ascending order of `order.column`, at most `order.limit` rows (bound as a parameter).
  template <typename T>
  error::Error Find(std::vector<T>& out, const Condition& c, const Ordering& order) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    out.clear();
    std::vector<sql::Value> params = c.params;
    if (order.limit) params.emplace_back(*order.limit);
    ReadAll(session, Table<T>(),
            OrderedStatement(SelectStatement(Table<T>(), c.text), order.column, order.limit.has_value()), params, out);
    return errors.Result();
  }

  /// Reads every live record that matches `c` as Find does (ordered by `order` when given) and hands each to
  /// `visit(const T&)` as it is read, decoded into one record reused from row to row: a large result needs memory
  /// for one record only. The rows are read off the connection one by one, with parameters or without.
  template <typename T, typename Visit>
  error::Error ForEach(const Condition& c, const std::optional<Ordering>& order, Visit&& visit) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    const TableInfo& table = Table<T>();
    std::vector<sql::Value> params = c.params;
    std::string text = SelectStatement(table, c.text);
    if (order) {
      text = OrderedStatement(std::move(text), order->column, order->limit.has_value());
      if (order->limit) params.emplace_back(*order->limit);
    }
    T record{};
    std::vector<int> columns;
    const auto on_row = [&](const std::vector<std::string>& names, const std::vector<sql::Value>& row) {
      if (columns.empty()) columns = detail::ColumnsOf(table, names);
      detail::ReadRow(table, columns, row, record, errors);
      visit(static_cast<const T&>(record));
    };
    sql::ResultSet counters;
    session.RunEach(text, params, on_row, counters);
    return errors.Result();
  }

  /// Reads the live records of type M whose keys are `keys` (distinct, non-zero) with the statements of Preload:
  /// the keys bound in the given order, at most kMaxKeysPerStatement per statement.
  template <typename M>
  error::Error FindByKeys(const std::vector<sql::Value>& keys, std::vector<M>& out) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    out.clear();
    ReadByKeys(session, keys, out);
    return errors.Result();
  }

  /// Reads the live record that matches `c` into `out`; no row gives "record not found"; of several rows the last
  /// one read wins.
  template <typename T>
  error::Error First(T& out, const Condition& c) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    const TableInfo& table = Table<T>();
    sql::ResultSet rows;
    if (session.Run(SelectStatement(table, c.text), c.params, rows)) {
      if (rows.rows.empty()) {
        errors.SetNotFound();
      } else {
        const std::vector<int> columns = detail::ColumnsOf(table, rows);
        for (const auto& row : rows.rows) detail::ReadRow(table, columns, row, out, errors);
      }
    }
    return errors.Result();
  }

  /// Loads the belongs-to association called `association` (a field marked kAssociation, whose key is the field
  /// named association + "ID") of every record. Each distinct non-zero key is bound once, in first-seen order, at
  /// most kMaxKeysPerStatement per statement. Records whose associated row is not read keep what they hold.
  template <typename T>
  error::Error Preload(std::span<T> records, std::string_view association) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    bool known = false;
    const T probe{};
    record::ForEachField(probe, [&](std::string_view name, unsigned, const auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (detail::KindOf<M>() == FieldKind::kAssociation) {
        if (name == association && !known) {
          known = true;
          PreloadAs<M>(session, records, name);
        }
      }
    });
    if (!known) errors.Add(error::Error("unsupported relations: " + std::string(association)));
    return errors.Result();
  }
  /// Preload for a list.
  template <typename T>
  error::Error Preload(std::vector<T>& records, std::string_view association) const {
    return Preload(std::span<T>(records), association);
  }
  /// Preload for one record: the same statement with its one key.
  template <typename T>
  error::Error Preload(T& record, std::string_view association) const {
    return Preload(std::span<T>(&record, 1), association);
  }

  /// Inserts `record` in a transaction of its own: its non-empty belongs-to associations are saved first (a
  /// whole-row update), their keys copied into the record, zero creation and update times set to now, the zero key
  /// left out of the INSERT and the new key stored into the record. `also`, when given, makes a statement from the
  /// new key that runs in the same transaction, so that it is committed exactly when the record is.
  template <typename T>
  error::Error Create(T& record, const std::function<Statement(std::uint64_t key)>& also = {}) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    const time::Time now = clock_();
    if (session.Begin()) {
      SaveAssociations(session, record);
      if (!errors.Failed()) {
        detail::StampNew(record, now);
        InsertRow(session, record);
      }
      if (also && !errors.Failed()) {
        const Statement statement = also(detail::KeyOf(record));
        sql::ResultSet result;
        session.Run(statement.text, statement.params, result);
      }
    }
    session.End();
    return errors.Result();
  }

  /// Saves a stored record whole in a transaction: its associations first, then every non-key column with
  /// `UpdatedAt` set to now, restricted to the live row with its key. When that changes no row the row is read
  /// back; a row that is not live is left alone. `rows_affected` receives the count the UPDATE reported.
  template <typename T>
  error::Error Save(T& record, std::uint64_t* rows_affected = nullptr) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    if (session.Begin()) {
      SaveAssociations(session, record);
      const std::uint64_t affected = SaveRow(session, record);
      if (rows_affected) *rows_affected = affected;
    }
    session.End();
    return errors.Result();
  }

  /// Sets the named fields, and `UpdatedAt` to now, of the live row with key `key` in one statement that leaves
  /// every other column as it is, so concurrent updates of other fields are kept. The row is then read back into
  /// `out` in the same transaction, whose row lock makes `out` the row as this update left it. No live row with the
  /// key gives "record not found".
  template <typename T>
  error::Error Update(T& out, std::uint64_t key, const std::vector<Assignment>& changes) const {
    OperationErrors errors;
    const TableInfo& table = Table<T>();
    std::vector<std::string> columns;
    std::vector<sql::Value> params;
    for (const Assignment& change : changes) {
      const int i = table.FieldIndex(change.field);
      if (i < 0 || !table.fields[static_cast<std::size_t>(i)].IsColumn() || i == table.primary_key) {
        errors.Add(error::Error("update of " + table.name + ": no writable column for field " + change.field));
        return errors.Result();
      }
      columns.push_back(table.fields[static_cast<std::size_t>(i)].column);
      params.push_back(change.value);
    }
    if (const int updated = table.FieldIndex("UpdatedAt");
        updated >= 0 && table.fields[static_cast<std::size_t>(updated)].kind == FieldKind::kTime) {
      columns.push_back(table.fields[static_cast<std::size_t>(updated)].column);
      params.emplace_back(clock_());
    }
    params.emplace_back(key);

    detail::Session session(pool_, errors);
    sql::ResultSet result;
    // The server counts changed rows, not matched ones, so only the read back tells whether the row is live.
    if (session.Begin() && session.Run(UpdateColumnsStatement(table, columns), params, result)) {
      std::vector<T> found;
      ReadAll(session, table, table.first_by_key, {sql::Value(key)}, found);
      if (!errors.Failed()) {
        if (found.empty()) {
          errors.SetNotFound();
        } else {
          out = std::move(found.front());
        }
      }
    }
    session.End();
    return errors.Result();
  }

  /// Marks the live record of type T with key `id` as deleted now; `rows_affected` receives the count of rows
  /// changed (0 when there was no such live record, which is no error).
  template <typename T>
  error::Error SoftDelete(const sql::Value& id, std::uint64_t* rows_affected = nullptr) const {
    OperationErrors errors;
    const TableInfo& table = Table<T>();
    if (table.soft_delete_by_key.empty()) {
      errors.Add(error::Error("soft delete needs a key and a DeletedAt field on " + table.name));
      return errors.Result();
    }
    detail::Session session(pool_, errors);
    sql::ResultSet result;
    if (session.Run(table.soft_delete_by_key, {sql::Value(clock_()), id}, result) && rows_affected)
      *rows_affected = result.affected_rows;
    return errors.Result();
  }

  /// The mapper's "now", as it stamps records.
  time::Time Now() const { return clock_(); }

  /// Sends one statement of the caller's own (its values bound, never spliced) and hands its rows to `on_row` as they
  /// are read off the connection; for statements the records do not describe, such as a table of other column types.
  error::Error Run(std::string_view text, const std::vector<sql::Value>& params,
                   const sql::RowHandler& on_row = nullptr) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    sql::ResultSet result;
    if (on_row)
      session.RunEach(text, params, on_row, result);
    else
      session.Run(text, params, result);
    return errors.Result();
  }

  /// Runs `work` in one transaction that first reads the live record of type O with key `owner` under a shared lock,
  /// as CreateAllForLive does: nothing of `work` is sent when there is none ("record not found"). `work` sends its
  /// statements through the session; the transaction commits when none of them failed, else rolls back.
  template <typename O>
  error::Error TransactForLive(std::uint64_t owner, const std::function<void(detail::Session&)>& work) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    if (session.Begin()) {
      sql::ResultSet held;
      if (session.Run(Table<O>().first_by_key + " LOCK IN SHARE MODE", {sql::Value(owner)}, held) && held.rows.empty())
        errors.SetNotFound();
      if (!errors.Failed()) work(session);
    }
    session.End();
    return errors.Result();
  }

  /// Inserts new records (key zero) in one transaction, all or none, each as Create does but without saving its
  /// associations; each new key is stored into its record.
  template <typename T>
  error::Error CreateAll(std::span<T> records) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    const time::Time now = clock_();
    if (session.Begin()) InsertEach(session, records, now);
    session.End();
    return errors.Result();
  }

  /// CreateAll in a transaction that first reads the live record of type O with key `owner` under a shared lock,
  /// and inserts nothing when there is none: "record not found". A soft delete of the owner waits for the
  /// transaction to end, so once the delete is done no further rows are added for it.
  template <typename T, typename O>
  error::Error CreateAllForLive(std::span<T> records, std::uint64_t owner) const {
    OperationErrors errors;
    detail::Session session(pool_, errors);
    const time::Time now = clock_();
    if (session.Begin()) {
      sql::ResultSet held;
      if (session.Run(Table<O>().first_by_key + " LOCK IN SHARE MODE", {sql::Value(owner)}, held) && held.rows.empty())
        errors.SetNotFound();
      InsertEach(session, records, now);
    }
    session.End();
    return errors.Result();
  }

 private:
  // The rows of CreateAll, one INSERT each, until one fails.
  template <typename T>
  void InsertEach(detail::Session& session, std::span<T> records, time::Time now) const {
    for (T& record : records) {
      if (session.Errors().Failed()) return;
      detail::StampNew(record, now);
      InsertRow(session, record);
    }
  }

  template <typename T>
  static void ReadAll(detail::Session& session, const TableInfo& table, const std::string& text,
                      const std::vector<sql::Value>& params, std::vector<T>& out) {
    // Rows become records as they come off the connection: the result is never held whole beside the records.
    const std::size_t before = out.size();
    std::vector<int> columns;
    sql::ResultSet counters;
    const bool ok = session.RunEach(
        text, params,
        [&](const std::vector<std::string>& names, const std::vector<sql::Value>& row) {
          if (columns.empty()) columns = detail::ColumnsOf(table, names);
          out.emplace_back();
          detail::ReadRow(table, columns, row, out.back(), session.Errors());
        },
        counters);
    if (!ok) out.resize(before);
  }

  template <typename M>
  static void ReadByKeys(detail::Session& session, const std::vector<sql::Value>& keys, std::vector<M>& loaded) {
    const TableInfo& table = Table<M>();
    for (std::size_t start = 0; start < keys.size() && !session.Errors().Failed(); start += kMaxKeysPerStatement) {
      const std::size_t count = std::min(kMaxKeysPerStatement, keys.size() - start);
      const std::vector<sql::Value> chunk(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                          keys.begin() + static_cast<std::ptrdiff_t>(start + count));
      ReadAll(session, table, SelectStatement(table, InCondition(table.Key().column, count)), chunk, loaded);
    }
  }

  template <typename M, typename T>
  void PreloadAs(detail::Session& session, std::span<T> records, std::string_view association) const {
    const std::string key_field = std::string(association) + "ID";
    std::vector<sql::Value> keys;
    std::unordered_map<std::uint64_t, std::size_t> seen;  // key -> position in `loaded`
    for (T& r : records) {
      detail::WithUnsignedField(r, key_field, [&](auto key) {
        const auto k = static_cast<std::uint64_t>(key);
        if (k != 0 && seen.emplace(k, seen.size()).second) keys.emplace_back(k);
      });
    }
    if (keys.empty()) return;

    std::vector<M> loaded;
    ReadByKeys(session, keys, loaded);
    if (session.Errors().Failed()) return;

    std::unordered_map<std::uint64_t, const M*> by_key;
    by_key.reserve(loaded.size());
    for (const M& m : loaded) by_key[detail::KeyOf(m)] = &m;
    for (T& r : records) {
      const M* found = nullptr;
      detail::WithUnsignedField(r, key_field, [&](auto key) {
        auto it = by_key.find(static_cast<std::uint64_t>(key));
        if (it != by_key.end()) found = it->second;
      });
      if (!found) continue;
      record::ForEachField(r, [&](std::string_view name, unsigned, auto& member) {
        using F = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<F, M>) {
          if (name == association) member = *found;
        }
      });
    }
  }

  // Saves each belongs-to association that carries a key, then copies its key into the record.
  template <typename T>
  void SaveAssociations(detail::Session& session, T& record) const {
    record::ForEachField(record, [&](std::string_view name, unsigned, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (detail::KindOf<M>() == FieldKind::kAssociation) {
        if (session.Errors().Failed()) return;
        const std::uint64_t key = detail::KeyOf(member);
        if (key == 0) return;
        SaveRow(session, member);
        if (session.Errors().Failed()) return;
        detail::WithUnsignedField(record, std::string(name) + "ID",
                                  [&](auto& field) { field = static_cast<std::remove_cvref_t<decltype(field)>>(key); });
      }
    });
  }

  template <typename T>
  void InsertRow(detail::Session& session, T& record) const {
    const TableInfo& table = Table<T>();
    const bool with_key = detail::KeyOf(record) != 0;
    sql::ResultSet result;
    if (session.Run(with_key ? table.insert_all : table.insert_without_key, detail::ColumnValues(record, with_key),
                    result) &&
        !with_key && table.primary_key >= 0)
      detail::SetKey(record, result.last_insert_id);
  }

  // The whole-row update of a stored record; returns the rows it changed.
  template <typename T>
  std::uint64_t SaveRow(detail::Session& session, T& record) const {
    const TableInfo& table = Table<T>();
    detail::StampUpdate(record, clock_());
    std::vector<sql::Value> params = detail::ColumnValues(record, false);
    const std::uint64_t key = detail::KeyOf(record);
    params.emplace_back(key);
    sql::ResultSet result;
    if (!session.Run(table.update_whole, params, result)) return 0;
    if (result.affected_rows > 0) return result.affected_rows;
    // The server counts changed rows, not matched ones: an update that wrote the same values is read back. A row
    // that is gone (or soft-deleted) is not written again: recreating it under its old key would fail on the
    // deleted row's key, or resurrect a record that was deleted.
    std::vector<T> found;
    ReadAll(session, table, table.first_by_key, {sql::Value(key)}, found);
    return 0;
  }

  sql::Pool& pool_;
  Clock clock_;
};

}  // namespace velk::orm
