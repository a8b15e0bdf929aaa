#include "files/file_listing.hpp"

#include <unordered_map>
#include <unordered_set>

#include "platform/json/json.hpp"

namespace velk::files {

void FileListing::Add(const File& file) {
  Row row;
  row.id = file.base.ID;
  row.created_at = file.base.CreatedAt;
  row.updated_at = file.base.UpdatedAt;
  if (file.base.DeletedAt) {
    row.deleted_at = static_cast<std::uint32_t>(deleted_at_.size());
    deleted_at_.push_back(*file.base.DeletedAt);
  }
  row.storage_id = file.StorageID;
  row.file_type = file.FileType;
  row.path_offset = paths_.size();
  row.path_length = static_cast<std::uint32_t>(file.RelativePath.size());
  paths_.append(file.RelativePath);
  rows_.push_back(row);
}

void FileListing::DropLast() {
  paths_.resize(rows_.back().path_offset);
  if (rows_.back().deleted_at != kLive) deleted_at_.pop_back();
  rows_.pop_back();
}

RecordBase FileListing::BaseOf(const Row& row) const {
  RecordBase base;
  base.ID = row.id;
  base.CreatedAt = row.created_at;
  base.UpdatedAt = row.updated_at;
  if (row.deleted_at != kLive) base.DeletedAt = deleted_at_[row.deleted_at];
  return base;
}

std::vector<sql::Value> FileListing::StorageKeys() const {
  std::vector<sql::Value> keys;
  std::unordered_set<std::uint64_t> seen;
  for (const Row& row : rows_) {
    if (row.storage_id != 0 && seen.insert(row.storage_id).second) keys.emplace_back(row.storage_id);
  }
  return keys;
}

bool FileListing::Encodable(const std::vector<Storage>& storages) const {
  for (const Storage& storage : storages)
    if (!json::IsEncodable(storage)) return false;
  for (const Row& row : rows_)
    if (!json::IsWritableTime(row.created_at) || !json::IsWritableTime(row.updated_at)) return false;
  for (const time::Time& t : deleted_at_)
    if (!json::IsWritableTime(t)) return false;
  return true;
}

void FileListing::Write(json::Writer& writer, const std::vector<Storage>& storages) const {
  std::unordered_map<std::uint64_t, const Storage*> by_id;
  by_id.reserve(storages.size());
  for (const Storage& storage : storages) by_id[storage.base.ID] = &storage;
  static const Storage kEmpty{};

  // One File, refilled for each record: its strings keep their capacity, so a record costs no allocation.
  File file;
  writer.BeginArray();
  for (const Row& row : rows_) {
    file.base = BaseOf(row);
    const auto found = by_id.find(row.storage_id);
    file.Storage = found == by_id.end() ? kEmpty : *found->second;
    file.StorageID = row.storage_id;
    file.RelativePath.assign(paths_, row.path_offset, row.path_length);
    file.FileType = row.file_type;
    json::WriteValue(writer, file);
  }
  writer.EndArray();
}

}  // namespace velk::files
