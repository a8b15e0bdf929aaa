/*
 * Turns a record id into an open file in two steps. LoadLiveRecord fills a File with the record
 * and its storage, and OpenRecordFile takes that File and gives either a descriptor with its stat
 * or a status and a reason. The load has to come first, because the open reads the storage's id
 * and root path from what it filled in. No state is kept between calls.
 */
#include "media/record_file.hpp"

#include <cstring>

#include "files/stored_path.hpp"
#include "platform/ascii/ascii.hpp"
#include "platform/fs/confined_open.hpp"
#include "platform/orm/errors.hpp"
#include "platform/sql/pool.hpp"

namespace velk::media {

namespace {

// Lower-cased so that the text reads on after the prefix the callers put before it: ENOENT ends a
// message with "no such file or directory".
std::string Reason(int error_number) {
  std::string text = std::strerror(error_number);
  for (char& c : text) c = ascii::ToLower(c);
  return text;
}

RecordFile Refused(int status, std::string problem, bool outside = false) {
  RecordFile out;
  out.status = status;
  out.problem = std::move(problem);
  out.outside = outside;
  return out;
}

// Integers may arrive signed or unsigned, so both are tried. A value holding neither, such as the
// NULL of an unmatched join, gives zero.
template <typename T>
T Number(const sql::Value& v) {
  if (const std::uint64_t* n = v.If<std::uint64_t>()) return static_cast<T>(*n);
  if (const std::int64_t* n = v.If<std::int64_t>()) return static_cast<T>(*n);
  return T{};
}

}  // namespace

error::Error LoadLiveRecord(sql::Pool& pool, std::uint64_t id, files::File& out) {
  sql::ResultSet rows;
  // The storage's deleted_at is tested in the ON clause, not in WHERE, so a live record whose
  // storage is deleted still gives a row, with NULL storage columns.
  if (const sql::DbError failed = pool.Execute(
          "SELECT `files`.`id`, `files`.`storage_id`, `files`.`relative_path`, `files`.`file_type`, `storages`.`id`, "
          "`storages`.`absolute_path` FROM `files` LEFT JOIN `storages` ON `storages`.`id` = `files`.`storage_id` "
          "AND `storages`.`deleted_at` IS NULL WHERE `files`.`id` = ? AND `files`.`deleted_at` IS NULL",
          {sql::Value(id)}, rows))
    return failed.error;
  if (rows.rows.empty()) return orm::ErrRecordNotFound();
  const std::vector<sql::Value>& row = rows.rows.front();
  out.base.ID = Number<std::uint64_t>(row[0]);
  out.StorageID = Number<std::uint64_t>(row[1]);
  if (const std::string* path = row[2].If<std::string>()) out.RelativePath = *path;
  out.FileType = Number<std::int64_t>(row[3]);
  out.Storage.base.ID = Number<std::uint64_t>(row[4]);
  if (const std::string* root = row[5].If<std::string>()) out.Storage.AbsolutePath = *root;
  return {};
}

RecordFile OpenRecordFile(const files::File& file, const FileRoots& where) {
  // The path's text is judged before the storage, so a path that leaves its root gets 403 even
  // when its storage is gone.
  if (const auto why = files::WhyOutsideRoot(file.RelativePath))
    return Refused(403, "path leaves its storage root: " + file.RelativePath + ": " + *why, true);
  // Zero is what the load leaves when the join matched no live storage.
  if (file.Storage.base.ID == 0) return Refused(404, "storage " + std::to_string(file.StorageID) + " not found");
  const std::string& root = file.Storage.AbsolutePath;
  const std::string shown = files::JoinStoragePath(root, file.RelativePath);
  // The second argument is true just for the seeded root. Without the emptiness test, an empty
  // root would equal an unset fixed_root.
  const fs::Confined<fs::Confinement> confined =
      where.roots.Confine(root, !where.fixed_root.empty() && root == where.fixed_root);
  if (!confined.ok()) {
    if (confined.refusal().kind == fs::RefusalKind::kOutside)
      return Refused(403, "storage root is outside the storage roots: " + root, true);
    return Refused(404, "open " + shown + ": " + Reason(confined.refusal().error_number));
  }
  fs::Confined<fs::ConfinedFile> opened = fs::OpenConfined(confined.value(), file.RelativePath);
  if (!opened.ok()) {
    const fs::Refusal& refusal = opened.refusal();
    // Missing files and directories answer 404. The two 403 cases differ in the outside flag,
    // which a file that is merely not regular does not set.
    switch (refusal.kind) {
      case fs::RefusalKind::kSystemError:
        return Refused(404, "open " + shown + ": " + Reason(refusal.error_number));
      case fs::RefusalKind::kDirectory:
        return Refused(404, "read " + shown + ": " + Reason(EISDIR));
      case fs::RefusalKind::kOutside:
        return Refused(
            403, "path leaves its storage root: " + file.RelativePath + ": a symlink leads outside the storage", true);
      case fs::RefusalKind::kNotRegular:
        return Refused(403, "not a regular file: " + file.RelativePath + ": it is " + refusal.what);
    }
  }
  // The status keeps its default of 0, which is how callers tell an open file from a refusal.
  RecordFile out;
  out.fd = std::move(opened->fd);
  out.st = opened->st;
  return out;
}

}  // namespace velk::media
