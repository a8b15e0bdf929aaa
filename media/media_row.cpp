/*
 * Keeps the `file_media` table: creates it, reads and replaces its rows, and finds the records
 * that still want facts. Rows travel as lists of values matched by position, so the column list,
 * the reader and the writer must agree on one order. Optional fields map to NULL and back, and
 * doubles cross as text. Errors are returned to the caller, not thrown by this code. The version
 * text of a file is computed here too, without touching the database.
 */
#include "media/media_row.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/sql/pool.hpp"

namespace velk::media {

namespace {

// The columns after `file_id`, in the order the statements name them.
constexpr std::string_view kColumns =
    "`status`, `reason`, `version`, `size`, `modified_at`, `device`, `inode`, `width`, `height`, `orientation`, "
    "`duration_ms`, `video_codec`, `audio_codec`, `frame_rate`, `bit_rate`, `taken_at`, `camera_make`, "
    "`camera_model`, `title`, `artist`, `album`, `track`";
// Must equal the number of names in kColumns: StoreMediaRow makes that many placeholders after the
// first, and LoadMediaRows checks the width of a result against it.
constexpr std::size_t kColumnCount = 22;

// Lowest byte first whatever the machine's own order, so equal numbers give equal bytes
// everywhere: 0x0102 appends 02, 01 and six zero bytes.
void AppendBytes(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

template <typename T>
sql::Value Nullable(const std::optional<T>& value) {
  if (!value) return sql::Value();
  return sql::Value(*value);
}

// Binds the shortest decimal text that reads back as the same double, such as "29.97"; Double
// parses the text form on the way in.
sql::Value NullableDouble(const std::optional<double>& value) {
  if (!value) return sql::Value();
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, *value);
  return ec == std::errc() ? sql::Value(std::string(text, end)) : sql::Value();
}

std::optional<std::string> Text(const sql::Value& v) {
  if (const std::string* s = v.If<std::string>()) return *s;
  return std::nullopt;
}

// Takes either integer type, since the value may arrive as signed or unsigned. An unsigned value
// above the signed maximum keeps its bits and turns negative.
std::optional<std::int64_t> Signed(const sql::Value& v) {
  if (const std::int64_t* n = v.If<std::int64_t>()) return *n;
  if (const std::uint64_t* n = v.If<std::uint64_t>()) return static_cast<std::int64_t>(*n);
  return std::nullopt;
}

// The mirror of Signed, used for IDs, devices and inodes, which need the full 64 bits.
std::optional<std::uint64_t> Unsigned(const sql::Value& v) {
  if (const std::uint64_t* n = v.If<std::uint64_t>()) return *n;
  if (const std::int64_t* n = v.If<std::int64_t>()) return static_cast<std::uint64_t>(*n);
  return std::nullopt;
}

// Expects text; a value held as another type counts as unknown, as does text that does not start
// with a number.
std::optional<double> Double(const sql::Value& v) {
  const std::string* s = v.If<std::string>();
  if (s == nullptr) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Each read moves `i` one column on, so the order of these lines is the order of the SELECT:
// `file_id`, then kColumns. There is no bounds check here; the caller must have checked the width
// first.
MediaRow ReadRow(const std::vector<sql::Value>& row) {
  MediaRow out;
  std::size_t i = 0;
  out.file_id = Unsigned(row[i++]).value_or(0);
  // A status that is not text falls back to pending, the same as a record without a row.
  out.status = Text(row[i++]).value_or(std::string(kPending));
  out.reason = Text(row[i++]);
  out.version = Text(row[i++]);
  out.size = Signed(row[i++]);
  if (const time::Time* t = row[i++].If<time::Time>()) out.modified_at = *t;
  out.device = Unsigned(row[i++]);
  out.inode = Unsigned(row[i++]);
  Facts& f = out.facts;
  f.width = Signed(row[i++]);
  f.height = Signed(row[i++]);
  f.orientation = Signed(row[i++]);
  f.duration_ms = Signed(row[i++]);
  f.video_codec = Text(row[i++]);
  f.audio_codec = Text(row[i++]);
  f.frame_rate = Double(row[i++]);
  f.bit_rate = Signed(row[i++]);
  f.taken_at = Text(row[i++]);
  f.camera_make = Text(row[i++]);
  f.camera_model = Text(row[i++]);
  f.title = Text(row[i++]);
  f.artist = Text(row[i++]);
  f.album = Text(row[i++]);
  f.track = Signed(row[i++]);
  return out;
}

}  // namespace

// Four numbers of 8 bytes make a 32-byte input, hashed to 8 bytes and spelled as 16 hex digits.
// The fixed widths keep neighbouring numbers from running together. Changing the order or width of
// the parts would change the version of files that did not change.
std::string VersionOf(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modified_ns) {
  std::string input;
  AppendBytes(input, device);
  AppendBytes(input, inode);
  AppendBytes(input, size);
  AppendBytes(input, static_cast<std::uint64_t>(modified_ns));
  unsigned char hash[8];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
  // Two digits per byte plus the terminating zero that sodium_bin2hex writes; the returned string
  // leaves the zero out.
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string(hex, 2 * sizeof hash);
}

// A table that already exists is left as it is, so a column added to this text does not reach it.
error::Error MigrateMediaTable(sql::Pool& pool) {
  sql::ResultSet out;
  return pool
      .Query(
          "CREATE TABLE IF NOT EXISTS `file_media` (`file_id` BIGINT UNSIGNED NOT NULL PRIMARY KEY, "
          "`status` VARCHAR(16) NOT NULL, `reason` TEXT NULL, `version` VARCHAR(32) NULL, `size` BIGINT NULL, "
          "`modified_at` DATETIME(6) NULL, `device` BIGINT UNSIGNED NULL, `inode` BIGINT UNSIGNED NULL, "
          "`width` BIGINT NULL, `height` BIGINT NULL, `orientation` BIGINT NULL, `duration_ms` BIGINT NULL, "
          "`video_codec` VARCHAR(64) NULL, `audio_codec` VARCHAR(64) NULL, `frame_rate` DOUBLE NULL, "
          "`bit_rate` BIGINT NULL, `taken_at` VARCHAR(40) NULL, `camera_make` VARCHAR(255) NULL, "
          "`camera_model` VARCHAR(255) NULL, `title` TEXT NULL, `artist` TEXT NULL, `album` TEXT NULL, "
          "`track` BIGINT NULL, KEY `idx_file_media_status` (`status`)) "
          "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
          out)
      .error;
}

// Asks in batches: 2500 IDs take statements of 1000, 1000 and 500, and an empty list takes none.
// IDs without a row are simply absent from `out`. When a later batch fails, the rows of earlier
// ones stay in `out`.
error::Error LoadMediaRows(sql::Pool& pool, const std::vector<std::uint64_t>& ids,
                           std::unordered_map<std::uint64_t, MediaRow>& out) {
  constexpr std::size_t kPerStatement = 1000;
  for (std::size_t start = 0; start < ids.size(); start += kPerStatement) {
    const std::size_t count = std::min(kPerStatement, ids.size() - start);
    std::string text = "SELECT `file_id`, " + std::string(kColumns) + " FROM `file_media` WHERE `file_id` IN (";
    std::vector<sql::Value> params;
    params.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Only placeholders go into the text; the IDs are bound as parameters in the same order.
      text += i == 0 ? "?" : ",?";
      params.emplace_back(ids[start + i]);
    }
    text += ")";
    sql::ResultSet rows;
    if (sql::DbError failed = pool.Execute(text, params, rows)) return failed.error;
    for (const auto& row : rows.rows) {
      // ReadRow indexes without checking, so a row of another width has to stop here.
      if (row.size() != kColumnCount + 1) return error::Error("file_media: unexpected columns");
      MediaRow read = ReadRow(row);
      out[read.file_id] = std::move(read);
    }
  }
  return {};
}

// REPLACE drops the row with the same `file_id` and inserts this one, so a field that is empty in
// `row` becomes NULL instead of keeping its old value. The parameters must follow the order of
// kColumns.
error::Error StoreMediaRow(sql::Pool& pool, const MediaRow& row) {
  const Facts& f = row.facts;
  std::vector<sql::Value> params = {sql::Value(row.file_id),  sql::Value(row.status),  Nullable(row.reason),
                                    Nullable(row.version),    Nullable(row.size),      Nullable(row.modified_at),
                                    Nullable(row.device),     Nullable(row.inode),     Nullable(f.width),
                                    Nullable(f.height),       Nullable(f.orientation), Nullable(f.duration_ms),
                                    Nullable(f.video_codec),  Nullable(f.audio_codec), NullableDouble(f.frame_rate),
                                    Nullable(f.bit_rate),     Nullable(f.taken_at),    Nullable(f.camera_make),
                                    Nullable(f.camera_model), Nullable(f.title),       Nullable(f.artist),
                                    Nullable(f.album),        Nullable(f.track)};
  std::string text = "REPLACE INTO `file_media` (`file_id`, " + std::string(kColumns) + ") VALUES (?";
  for (std::size_t i = 0; i < kColumnCount; ++i) text += ",?";
  text += ")";
  sql::ResultSet out;
  return pool.Execute(text, params, out).error;
}

// Made for paging: IDs come in ascending order, so passing the last one received as `after`
// continues from there. With 41, 45 and 50 waiting, `after` 40 and `limit` 2 give 41 and 45, then
// `after` 45 gives 50. Failed rows are not returned. Results are appended; `out` is not cleared.
error::Error LoadWaitingIDs(sql::Pool& pool, std::uint64_t after, std::size_t limit, std::vector<std::uint64_t>& out) {
  sql::ResultSet rows;
  const sql::DbError failed = pool.Execute(
      "SELECT `files`.`id` FROM `files` LEFT JOIN `file_media` ON `file_media`.`file_id` = `files`.`id` "
      "WHERE `files`.`deleted_at` IS NULL AND `files`.`id` > ? AND "
      "(`file_media`.`file_id` IS NULL OR `file_media`.`status` = 'pending') ORDER BY `files`.`id` LIMIT ?",
      {sql::Value(after), sql::Value(static_cast<std::uint64_t>(limit))}, rows);
  if (failed) return failed.error;
  for (const auto& row : rows.rows)
    if (const auto id = Unsigned(row[0])) out.push_back(*id);
  return {};
}

}  // namespace velk::media
