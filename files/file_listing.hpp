#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "files/records.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/value.hpp"

namespace velk::files {

/// The file records of one listing, held compactly (no nested storage, the paths side by side in one buffer) from
/// the moment they are read until they are written with their storages. A listing of many records thus needs about
/// 72 bytes per record and its path, not the size of a whole File with its copy of the storage.
class FileListing {
 public:
  /// Keeps what `file` holds apart from its nested storage.
  void Add(const File& file);
  /// How many records are kept.
  std::size_t Size() const { return rows_.size(); }
  /// The ID of the last record kept; only when Size() > 0.
  std::uint64_t LastID() const { return rows_.back().id; }
  /// Forgets the last record kept.
  void DropLast();

  /// The distinct non-zero StorageIDs, in the order of the records that first name them.
  std::vector<sql::Value> StorageKeys() const;
  /// True when every record, and every storage in `storages`, can be encoded as JSON.
  bool Encodable(const std::vector<Storage>& storages) const;
  /// Writes the JSON array of the records, in order, each as a File with the storage of `storages` whose ID is its
  /// StorageID nested (of several, the last one), or the empty storage: the text the list of File records makes.
  void Write(json::Writer& writer, const std::vector<Storage>& storages) const;

 private:
  static constexpr std::uint32_t kLive = UINT32_MAX;
  // 72 bytes: a live record's empty DeletedAt takes no room of its own.
  struct Row {
    std::uint64_t id = 0;
    time::Time created_at;
    time::Time updated_at;
    std::uint64_t storage_id = 0;
    std::int64_t file_type = 0;
    std::uint64_t path_offset = 0;
    std::uint32_t path_length = 0;
    std::uint32_t deleted_at = kLive;  // index into deleted_at_
  };
  RecordBase BaseOf(const Row& row) const;

  std::deque<Row> rows_;
  std::string paths_;
  std::vector<time::Time> deleted_at_;
};

}  // namespace velk::files
