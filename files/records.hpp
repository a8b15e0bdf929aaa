/*
 * Record structs for files and the storages they lie in, each with a constexpr field list pairing
 * names with member pointers for the record layer. Storage and File both embed RecordBase. A File
 * refers to its storage twice: by the StorageID key and by a Storage value that the handlers fill
 * through a separate Preload.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/record/record.hpp"
#include "platform/time/time.hpp"

namespace velk::files {

/// The header every stored record starts with.
struct RecordBase {
  std::uint64_t ID = 0;
  time::Time CreatedAt;
  time::Time UpdatedAt;
  std::optional<time::Time> DeletedAt;

  static constexpr auto Describe() {
    using record::Field;
    return record::Fields(Field("ID", &RecordBase::ID, record::kPrimaryKey), Field("CreatedAt", &RecordBase::CreatedAt),
                          Field("UpdatedAt", &RecordBase::UpdatedAt),
                          Field("DeletedAt", &RecordBase::DeletedAt, record::kIndex));
  }
};

/// A root directory on the local disk.
struct Storage {
  RecordBase base;
  std::string AbsolutePath;

  static constexpr std::string_view kTypeName = "Storage";
  static constexpr auto Describe() {
    return record::Fields(record::Embed(&Storage::base), record::Field("AbsolutePath", &Storage::AbsolutePath));
  }
};

/// Kinds of file content.
inline constexpr std::int64_t filetype_text = 0;
inline constexpr std::int64_t filetype_image = 1;
inline constexpr std::int64_t filetype_video = 2;
// FileTypeField takes this as its upper bound, so a body with FileType 4 gets a 400; a higher kind
// needs that check and its message changed too.
inline constexpr std::int64_t filetype_audio = 3;

/// A file below a storage's root.
struct File {
  RecordBase base;
  // Default until preloaded; filesRaw reads base.ID 0 here as no live storage and answers 404.
  files::Storage Storage;
  // At 0 the handlers skip the Preload.
  std::uint64_t StorageID = 0;
  std::string RelativePath;
  std::int64_t FileType = filetype_text;

  static constexpr std::string_view kTypeName = "File";
  static constexpr auto Describe() {
    using record::Field;
    return record::Fields(record::Embed(&File::base), Field("Storage", &File::Storage, record::kAssociation),
                          Field("StorageID", &File::StorageID), Field("RelativePath", &File::RelativePath),
                          Field("FileType", &File::FileType));
  }
};

}  // namespace velk::files
