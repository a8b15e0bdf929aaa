/*
 * Keeps a long list of file records in a compact byte form and writes it out as a JSON array
 * without rebuilding the records. Add packs each record as variable-length numbers, mostly
 * differences from the record before it, followed by the path; Write unpacks them in exactly that
 * order, so a change to one needs the same change in the other. Storages are held once and named
 * by index. The caller fetches the storages for StorageKeys and passes them to Encodable and then
 * Write. DropLast takes back the latest Add only.
 */
#include "files/file_listing.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/time/decimal.hpp"

namespace velk::files {

namespace {

// A record's numbers: at most 14 of them, each at most 10 bytes.
constexpr std::size_t kMaxRecordHead = 140;
// Blocks start at 4 KiB and double up to 256 KiB, so a short listing stays small and a long one
// needs few allocations.
constexpr std::size_t kFirstBlock = 4 << 10;
constexpr std::size_t kLargestBlock = 256 << 10;

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. 300 becomes
// 0xAC 0x02, and a 64-bit value takes at most 10 bytes.
char* PutVarint(char* p, std::uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  return p;
}

// Moves `p` past the number. There is no end to check against, so it may only be used on bytes
// that PutVarint wrote.
std::uint64_t TakeVarint(const char*& p) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// Differences are kept small in both directions by folding the sign into the lowest bit. The arithmetic wraps, so
// any two values have a difference that gives the second back.
char* PutDifference(char* p, std::uint64_t value, std::uint64_t base) {
  // With value 7 and base 10 the difference is -3, which folds to 5 and takes one byte; unfolded
  // it would take ten.
  const auto difference = static_cast<std::int64_t>(value - base);
  return PutVarint(p, (static_cast<std::uint64_t>(difference) << 1) ^ static_cast<std::uint64_t>(difference >> 63));
}

std::uint64_t TakeDifference(const char*& p, std::uint64_t base) {
  const std::uint64_t folded = TakeVarint(p);
  // An odd number was negative: the mask is then all ones and flips the bits back. 5 gives 2,
  // flipped to -3, and 10 - 3 is 7 again.
  return base + ((folded >> 1) ^ (~(folded & 1) + 1));
}

char* PutTime(char* p, const time::Time& t, std::int64_t base_seconds, std::int32_t base_offset) {
  p = PutDifference(p, static_cast<std::uint64_t>(t.UnixSeconds()), static_cast<std::uint64_t>(base_seconds));
  p = PutVarint(p, static_cast<std::uint32_t>(t.Nanos()));
  return PutDifference(p, static_cast<std::uint64_t>(t.OffsetSeconds()), static_cast<std::uint64_t>(base_offset));
}

time::Time TakeTime(const char*& p, std::int64_t base_seconds, std::int32_t base_offset) {
  const auto seconds = static_cast<std::int64_t>(TakeDifference(p, static_cast<std::uint64_t>(base_seconds)));
  const auto nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(TakeVarint(p)));
  const auto offset = static_cast<std::int32_t>(TakeDifference(p, static_cast<std::uint64_t>(base_offset)));
  return time::Time::FromUnix(seconds, nanos, offset);
}

// A piece of fixed text, padded so that a short one moves with one fixed-size copy (the room has slack for it).
class Literal {
 public:
  static constexpr std::size_t kPadded = 32;

  Literal& Append(std::string_view piece) {
    // Once the text has outgrown the array it stays in `long_`, even for pieces that would fit.
    if (long_.empty() && size_ + piece.size() <= kPadded) {
      std::memcpy(short_.data() + size_, piece.data(), piece.size());
    } else {
      if (long_.empty()) long_.assign(short_.data(), size_);
      long_.append(piece);
    }
    size_ += piece.size();
    return *this;
  }
  Literal& AppendSpaces(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Append(" ");
    return *this;
  }
  char* PutAt(char* p) const {
    // Copies all 32 bytes but advances only by the real size, so whatever is written next covers
    // the padding. Output must therefore be written from left to right, with slack after the last
    // piece.
    if (long_.empty()) {
      std::memcpy(p, short_.data(), kPadded);
    } else {
      std::memcpy(p, long_.data(), size_);
    }
    return p + size_;
  }
  std::size_t Size() const { return size_; }

 private:
  std::array<char, kPadded> short_{};
  std::string long_;
  std::size_t size_ = 0;
};

// The fixed text between a record's values, made once per listing for the writer's indentation and depth.
struct RecordLiterals {
  Literal open_id;  // "{" and the first key
  Literal created_at;
  Literal updated_at;
  Literal deleted_at;
  Literal storage;
  Literal storage_id;
  Literal relative_path;
  Literal file_type;
  Literal close;

  // Without indentation the first two keys are `{"ID":` and `,"CreatedAt":`. With it, each key
  // goes on its own line, indented one space per level.
  RecordLiterals(bool indent, std::size_t depth)
      : open_id(Key(indent, depth, "ID", true)),
        created_at(Key(indent, depth, "CreatedAt", false)),
        updated_at(Key(indent, depth, "UpdatedAt", false)),
        deleted_at(Key(indent, depth, "DeletedAt", false)),
        storage(Key(indent, depth, "Storage", false)),
        storage_id(Key(indent, depth, "StorageID", false)),
        relative_path(Key(indent, depth, "RelativePath", false)),
        file_type(Key(indent, depth, "FileType", false)) {
    if (indent) close.Append("\n").AppendSpaces(depth);
    close.Append("}");
  }

  // Room for all of them, slack included.
  std::size_t Room() const {
    return open_id.Size() + created_at.Size() + updated_at.Size() + deleted_at.Size() + storage.Size() +
           storage_id.Size() + relative_path.Size() + file_type.Size() + close.Size() + Literal::kPadded;
  }

 private:
  static Literal Key(bool indent, std::size_t depth, std::string_view name, bool first) {
    Literal key;
    key.Append(first ? "{" : ",");
    // A record's members sit one level below the record itself.
    if (indent) key.Append("\n").AppendSpaces(depth + 1);
    return key.Append("\"").Append(name).Append(indent ? "\": " : "\":");
  }
};

char* Put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* PutTimeText(char* p, const time::Time& t, json::Writer& writer) {
  if (char* end = json::WriteTime(p, t)) return end;
  // Encodable refuses such a listing before its first byte; written anyway, it fails as the record's encoding would.
  writer.Fail(json::UnwritableTimeError());
  return Put(p, "null");
}

}  // namespace

// `mapped` is the length of the mapping, or 0 for a block from new[], so each block is released
// the way it was obtained.
void ListingBlockFree::operator()(char* bytes) const {
  if (mapped != 0) {
    ::munmap(bytes, mapped);
  } else {
    delete[] bytes;
  }
}

// Returns `size` free bytes in a row but does not claim them; Add moves `used` on afterwards. A
// record never spans two blocks, which lets Write decode each block by itself, and a tail that is
// too short stays unused.
char* FileListing::RoomFor(std::size_t size) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
    const std::size_t next = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().capacity, kLargestBlock);
    Block block;
    // A record larger than the next planned block gets a block of its own size.
    block.capacity = std::max(next, size);
    if (block.capacity < kLargestBlock) {
      block.bytes = std::unique_ptr<char[], ListingBlockFree>(new char[block.capacity]);
    } else {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      // Rounds up to whole pages: with 4096-byte pages, 300000 becomes 303104. The rounded size is
      // also the length given to munmap.
      block.capacity = (block.capacity + page - 1) / page * page;
      void* mapped = ::mmap(nullptr, block.capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      block.bytes =
          std::unique_ptr<char[], ListingBlockFree>(static_cast<char*>(mapped), ListingBlockFree{block.capacity});
    }
    blocks_.push_back(std::move(block));
  }
  return blocks_.back().bytes.get() + blocks_.back().used;
}

std::uint32_t FileListing::StorageIndex(std::uint64_t storage_id) {
  // A catalogue's storages have small IDs, which index a table; the records name them in no order a scan could
  // predict.
  if (storage_id < kDirectStorages) {
    // The slot holds the index plus one, so that 0 can mean not seen yet: the first storage gets
    // slot 1 and index 0.
    std::uint32_t& slot = direct_index_[storage_id];
    if (slot == 0) {
      storage_ids_.push_back(storage_id);
      slot = static_cast<std::uint32_t>(storage_ids_.size());
    }
    return slot - 1;
  }
  // The size before the push is the position the new ID is about to take.
  const auto [found, added] = storage_index_.try_emplace(storage_id, static_cast<std::uint32_t>(storage_ids_.size()));
  if (added) storage_ids_.push_back(storage_id);
  return found->second;
}

void FileListing::Add(const File& file) {
  const RecordBase& base = file.base;
  const bool unwritable = !json::IsWritableTime(base.CreatedAt) || !json::IsWritableTime(base.UpdatedAt) ||
                          (base.DeletedAt && !json::IsWritableTime(*base.DeletedAt));
  // The state is noted before anything changes. There is one such note, so each Add overwrites
  // that of the Add before it.
  undo_.previous = last_;
  undo_.blocks = blocks_.size();
  undo_.used = blocks_.empty() ? 0 : blocks_.back().used;
  undo_.storages = storage_ids_.size();
  undo_.unwritable = unwritable;

  const std::string_view path = file.RelativePath;
  // Asks for the largest size the record could need; only the bytes really written are claimed
  // below.
  char* const start = RoomFor(kMaxRecordHead + path.size());
  // Neighbouring IDs differ little, so this is often a single byte.
  char* p = PutDifference(start, base.ID, last_.id);
  p = PutTime(p, base.CreatedAt, last_.created_seconds, last_.created_offset);
  // Measured from this record's own creation time, so equal times cost one zero byte each for
  // seconds and offset.
  p = PutTime(p, base.UpdatedAt, base.CreatedAt.UnixSeconds(), base.CreatedAt.OffsetSeconds());
  *p++ = base.DeletedAt ? 1 : 0;
  if (base.DeletedAt) p = PutTime(p, *base.DeletedAt, base.CreatedAt.UnixSeconds(), base.CreatedAt.OffsetSeconds());
  p = PutVarint(p, StorageIndex(file.StorageID));
  // A base of 0 serves only to fold the sign, which keeps small negative values short too.
  p = PutDifference(p, static_cast<std::uint64_t>(file.FileType), 0);
  p = PutVarint(p, path.size());
  p = Put(p, path);
  blocks_.back().used += static_cast<std::size_t>(p - start);

  last_ = Previous{base.ID, base.CreatedAt.UnixSeconds(), base.CreatedAt.OffsetSeconds()};
  ++size_;
  if (unwritable) ++unwritable_;
}

// Must follow an Add, and only once: a second call would lower the count again without removing a
// record.
void FileListing::DropLast() {
  last_ = undo_.previous;
  blocks_.resize(undo_.blocks);
  if (!blocks_.empty()) blocks_.back().used = undo_.used;
  while (storage_ids_.size() > undo_.storages) {
    if (storage_ids_.back() < kDirectStorages) {
      // Clearing the entry makes a later Add register the storage anew; otherwise it would use an
      // index past the end of the list.
      direct_index_[storage_ids_.back()] = 0;
    } else {
      storage_index_.erase(storage_ids_.back());
    }
    storage_ids_.pop_back();
  }
  --size_;
  if (undo_.unwritable) --unwritable_;
}

// IDs come out once each, in order of first use. 0 is left out, and Write gives such records the
// empty storage.
std::vector<sql::Value> FileListing::StorageKeys() const {
  std::vector<sql::Value> keys;
  keys.reserve(storage_ids_.size());
  for (const std::uint64_t id : storage_ids_)
    if (id != 0) keys.emplace_back(id);
  return keys;
}

// Add has already counted the records with unwritable times, so the packed bytes need not be
// decoded here.
bool FileListing::Encodable(const std::vector<Storage>& storages) const {
  for (const Storage& storage : storages)
    if (!json::IsEncodable(storage)) return false;
  return unwritable_ == 0;
}

void FileListing::Write(json::Writer& writer, const std::vector<Storage>& storages, const ExtraMembers& extra) const {
  writer.BeginArray();
  const bool indent = writer.Indented();
  const std::size_t depth = writer.Depth();

  // The text of each storage the records name, at the depth it takes inside a record.
  std::unordered_map<std::uint64_t, const Storage*> by_id;
  by_id.reserve(storages.size());
  for (const Storage& storage : storages) by_id[storage.base.ID] = &storage;
  // Stands in for a storage ID that `storages` does not contain.
  static const Storage kEmpty{};
  std::string storage_texts;
  std::vector<std::string_view> storage_text;  // into storage_texts, by storage index
  std::string scratch;
  std::size_t longest_storage = 0;
  // Offsets are collected first because `storage_texts` may move while it grows; views are taken
  // once it is complete.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(storage_ids_.size());
  for (const std::uint64_t id : storage_ids_) {
    const auto found = by_id.find(id);
    json::Writer nested = json::Writer::Nested(indent, depth + 1, std::move(scratch));
    json::WriteValue(nested, found == by_id.end() ? kEmpty : *found->second);
    if (nested.Failure()) writer.Fail(nested.Failure());
    scratch = nested.TakeText();
    spans.emplace_back(storage_texts.size(), scratch.size());
    storage_texts += scratch;
    longest_storage = std::max(longest_storage, scratch.size());
  }
  storage_text.reserve(spans.size());
  for (const auto& [offset, size] : spans) storage_text.emplace_back(storage_texts.data() + offset, size);

  const RecordLiterals literals(indent, depth);
  // An upper limit for everything in a record but its path and extra members: three numbers, three
  // times and the longest storage text. The writes below do not check for room, so a new member
  // has to be counted here.
  const std::size_t fixed_room = literals.Room() + 3 * time::kMaxDecimal + 3 * json::kMaxTimeSize + longest_storage;
  // Carried on from block to block, because Add takes differences across block borders as well.
  Previous previous;
  for (const Block& block : blocks_) {
    const char* in = block.bytes.get();
    const char* const end = in + block.used;
    while (in < end) {
      const std::uint64_t id = TakeDifference(in, previous.id);
      const time::Time created_at = TakeTime(in, previous.created_seconds, previous.created_offset);
      const time::Time updated_at = TakeTime(in, created_at.UnixSeconds(), created_at.OffsetSeconds());
      const bool deleted = *in++ != 0;
      time::Time deleted_at;
      if (deleted) deleted_at = TakeTime(in, created_at.UnixSeconds(), created_at.OffsetSeconds());
      const std::uint64_t storage = TakeVarint(in);
      const auto file_type = static_cast<std::int64_t>(TakeDifference(in, 0));
      const std::size_t path_size = TakeVarint(in);
      // Points into the block, so the path is quoted straight from there without a copy.
      const std::string_view path(in, path_size);
      in += path_size;
      previous = Previous{id, created_at.UnixSeconds(), created_at.OffsetSeconds()};

      // The text is placed as it is between the file type and the closing brace, so it has to
      // bring its own leading comma.
      const std::string_view more = extra ? extra(id, indent, depth) : std::string_view();
      char* p = writer.BeginValue(fixed_room + json::MaxQuotedSize(path_size) + more.size());
      p = literals.open_id.PutAt(p);
      p = time::WriteDecimal(p, id);
      p = literals.created_at.PutAt(p);
      p = PutTimeText(p, created_at, writer);
      p = literals.updated_at.PutAt(p);
      p = PutTimeText(p, updated_at, writer);
      p = literals.deleted_at.PutAt(p);
      p = deleted ? PutTimeText(p, deleted_at, writer) : Put(p, "null");
      p = literals.storage.PutAt(p);
      // `storage` is an index into the listing's storages, not an ID; the ID itself is fetched
      // from `storage_ids_` below.
      p = Put(p, storage_text[storage]);
      p = literals.storage_id.PutAt(p);
      p = time::WriteDecimal(p, storage_ids_[storage]);
      p = literals.relative_path.PutAt(p);
      p = json::WriteQuoted(p, path);
      p = literals.file_type.PutAt(p);
      p = time::WriteDecimal(p, file_type);
      p = Put(p, more);
      p = literals.close.PutAt(p);
      writer.EndValue(p);
    }
  }
  writer.EndArray();
}

}  // namespace velk::files
