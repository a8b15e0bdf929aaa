/*
 * Carries values between Value and the MySQL client's MYSQL_BIND buffers for prepared statements.
 * ParamBindings describes the parameters before execution; ResultBindings lays out a buffer per
 * column from the result's metadata, is bound before the first fetch, and then Read turns the
 * buffers into Values after each fetch. The binds hold raw pointers into other storage, so the
 * vectors they point into get their full size before any address is taken.
 */
#include <algorithm>
#include <variant>

#include "platform/sql/bindings_detail.hpp"

namespace velk::sql::detail {

// Value-initialised binds start zeroed, so a branch sets only what differs, and integers are
// signed unless flagged.
ParamBindings::ParamBindings(const std::vector<Value>& params) : binds_(params.size()), time_texts_(params.size()) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds_[i];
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
      // The bind needs text that lives until execution, so the formatted time is kept in this
      // object rather than in a temporary.
      time_texts_[i] = FormatTime(std::get<time::Time>(v));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = time_texts_[i].data();
      b.buffer_length = static_cast<unsigned long>(time_texts_[i].size());
    }
  }
}

// The library returns nonzero on failure, hence the negation; with no parameters there is nothing
// to bind.
bool ParamBindings::BindTo(MYSQL_STMT* stmt) { return binds_.empty() || !mysql_stmt_bind_param(stmt, binds_.data()); }

ResultBindings::ResultBindings(MYSQL_RES* meta) {
  const unsigned columns = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  columns_.reserve(columns);
  kinds_.resize(columns);
  binds_.resize(columns);
  ints_.resize(columns);
  times_.resize(columns);
  texts_.resize(columns);
  lengths_.resize(columns);
  nulls_.resize(columns);
  errors_.resize(columns);
  for (unsigned i = 0; i < columns; ++i) {
    columns_.emplace_back(fields[i].name, fields[i].name_length);
    kinds_[i] = KindOf(fields[i]);
    MYSQL_BIND& b = binds_[i];
    // Each fetch writes through these pointers, which is how Read learns a value's full length and
    // whether it is NULL.
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
    switch (kinds_[i]) {
      case Kind::kSigned:
      case Kind::kUnsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        b.is_unsigned = kinds_[i] == Kind::kUnsigned;
        break;
      case Kind::kTime:
        b.buffer_type = fields[i].type;
        b.buffer = &times_[i];
        break;
      case Kind::kText: {
        // max_length is known only for a stored result; without it, the column's declared length is a bound.
        const unsigned long start =
            fields[i].max_length != 0 ? fields[i].max_length : std::min(fields[i].length, kTextBufferStart);
        // A declared length of 65535 with no max_length starts at 1024 bytes, one of 40 at 40. The
        // minimum of 1 keeps data() a usable pointer when both lengths are 0.
        texts_[i].resize(std::max<unsigned long>(start, 1));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts_[i].data();
        b.buffer_length = static_cast<unsigned long>(texts_[i].size());
        break;
      }
    }
  }
}

bool ResultBindings::BindTo(MYSQL_STMT* stmt) { return !mysql_stmt_bind_result(stmt, binds_.data()); }

bool ResultBindings::FetchWhole(MYSQL_STMT* stmt, unsigned i) {
  // lengths_ holds the value's full length even when the fetch cut it short, so one resize is
  // enough; offset 0 below rereads the value from its start.
  texts_[i].resize(lengths_[i]);
  MYSQL_BIND& b = binds_[i];
  b.buffer = texts_[i].data();
  b.buffer_length = static_cast<unsigned long>(texts_[i].size());
  // The statement keeps its own copy of the bindings: rebinding hands it the grown buffer for the rows to come.
  return mysql_stmt_fetch_column(stmt, &b, i, 0) == 0 && !mysql_stmt_bind_result(stmt, binds_.data());
}

DbError ResultBindings::Read(MYSQL_STMT* stmt, std::vector<Value>& row) {
  const unsigned columns = static_cast<unsigned>(kinds_.size());
  row.resize(columns);
  for (unsigned i = 0; i < columns; ++i) {
    // Checked first, because a NULL leaves no value of this row in the column's buffer.
    if (nulls_[i]) {
      row[i] = Value();
      continue;
    }
    switch (kinds_[i]) {
      case Kind::kSigned:
        row[i] = Value(ints_[i]);
        break;
      case Kind::kUnsigned:
        // Both integer kinds share a signed slot; the cast restores the bits, so a stored -1 reads
        // as 18446744073709551615.
        row[i] = Value(static_cast<std::uint64_t>(ints_[i]));
        break;
      case Kind::kTime:
        if (DbError err = FromMysqlTime(times_[i], row[i])) return err;
        break;
      case Kind::kText:
        // A 3000-byte value in a 1024-byte buffer takes this path; shorter ones skip the second
        // fetch.
        if (lengths_[i] > texts_[i].size() && !FetchWhole(stmt, i))
          return DbError{mysql_stmt_errno(stmt), error::Error(mysql_stmt_error(stmt))};
        // The length comes from lengths_, since the buffer may be larger than this value and still
        // end in bytes of an earlier row.
        row[i] = Value(std::string(texts_[i].data(), lengths_[i]));
        break;
    }
  }
  return {};
}

}  // namespace velk::sql::detail
