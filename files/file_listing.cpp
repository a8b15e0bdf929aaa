#include "files/file_listing.hpp"

#include <unordered_map>
#include <unordered_set>

#include "platform/json/json.hpp"

namespace velk::files {

void FileListing::Add(const File& file) {
  Row row;
  row.base = file.base;
  row.storage_id = file.StorageID;
  row.file_type = file.FileType;
  row.path_offset = paths_.size();
  row.path_length = static_cast<std::uint32_t>(file.RelativePath.size());
  paths_.append(file.RelativePath);
  rows_.push_back(row);
}

void FileListing::DropLast() {
  paths_.resize(rows_.back().path_offset);
  rows_.pop_back();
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
    if (!json::IsEncodable(row.base)) return false;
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
    file.base = row.base;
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
