#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "files/listing_extension.hpp"
#include "files/records.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/value.hpp"

namespace velk::files {

/// Frees a FileListing's block. Large blocks are pages mapped for them alone, so that a large listing's memory goes
/// back to the system as soon as the listing goes, instead of staying in the heap of the thread that answered it.
struct ListingBlockFree {
  std::size_t mapped = 0;  ///< the size of the mapping; 0 for a block from the heap
  void operator()(char* bytes) const;
};

/// The file records of one listing, held compactly from the moment they are read until they are written with their
/// storages: no nested storage, each record a short run of variable-length numbers (most of them the difference to
/// the record before) and its path, in a few large blocks. A listing of many records thus needs about 12 bytes per
/// record and its path.
class FileListing {
 public:
  /// Keeps what `file` holds apart from its nested storage.
  void Add(const File& file);
  /// How many records are kept.
  std::size_t Size() const { return size_; }
  /// The ID of the last record kept; only when Size() > 0.
  std::uint64_t LastID() const { return last_.id; }
  /// Forgets the record the last Add kept; once per Add.
  void DropLast();

  /// The distinct non-zero StorageIDs, in the order of the records that first name them.
  std::vector<sql::Value> StorageKeys() const;
  /// True when every record, and every storage in `storages`, can be encoded as JSON.
  bool Encodable(const std::vector<Storage>& storages) const;
  /// Writes the JSON array of the records, in order, each as a File with the storage of `storages` whose ID is its
  /// StorageID nested (of several, the last one), or the empty storage: the text the list of File records makes.
  /// Each storage's text is made once and copied into every record that names it. `extra`, when set, gives the
  /// members put after each record's own.
  void Write(json::Writer& writer, const std::vector<Storage>& storages, const ExtraMembers& extra = {}) const;

 private:
  // What the next record is written relative to.
  struct Previous {
    std::uint64_t id = 0;
    std::int64_t created_seconds = 0;
    std::int32_t created_offset = 0;
  };
  struct Block {
    std::unique_ptr<char[], ListingBlockFree> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  // How to take the last Add back.
  struct Undo {
    Previous previous;
    std::size_t blocks = 0;
    std::size_t used = 0;
    std::size_t storages = 0;
    bool unwritable = false;
  };

  char* RoomFor(std::size_t size);
  std::uint32_t StorageIndex(std::uint64_t storage_id);

  std::vector<Block> blocks_;
  std::vector<std::uint64_t> storage_ids_;  // distinct, in first-seen order; a record names its storage by index
  static constexpr std::uint64_t kDirectStorages = 64;
  std::array<std::uint32_t, kDirectStorages> direct_index_{};       // index + 1 of the storage with that small ID, or 0
  std::unordered_map<std::uint64_t, std::uint32_t> storage_index_;  // the index of each other storage
  Previous last_;
  Undo undo_;
  std::size_t size_ = 0;
  std::size_t unwritable_ = 0;  // records holding a time that cannot be written
};

}  // namespace velk::files
