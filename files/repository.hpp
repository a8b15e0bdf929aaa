#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/listing_extension.hpp"
#include "files/records.hpp"
#include "files/storage_roots.hpp"
#include "module/route/method_table.hpp"
#include "platform/http/handler.hpp"

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::idempotency {
class KeyStore;
}  // namespace velk::idempotency

namespace velk::files {

struct RecordInput;

/// The handlers of the file catalogue. Holds references to the module's database for the life of the process.
class FileHandlers {
 public:
  /// Handlers on `db`; `base_path` ("/api/v1") prefixes the Location of a created record. The raw route opens files
  /// only inside their storage's directory or one of `roots`; a storage at `fixed_root` (the seeded one) is not
  /// required to lie inside the roots. JSON replies are indented when `indent` (the module configuration's Debug).
  explicit FileHandlers(orm::DB& db, std::string base_path = "", StorageRoots roots = {}, std::string fixed_root = "",
                        bool indent = false)
      : db_(db),
        base_path_(std::move(base_path)),
        roots_(std::move(roots)),
        fixed_root_(std::move(fixed_root)),
        indent_(indent) {}

  /// Keeps the replies of creates made with an Idempotency-Key in `keys` (null: the header is ignored).
  void UseIdempotencyKeys(idempotency::KeyStore* keys) { keys_ = keys; }
  /// Tells `changed` the ID of each record created or updated, once written; adds `extension`'s members to the
  /// listing when asked (either may be empty).
  void UseHooks(std::function<void(std::vector<std::uint64_t>)> changed, const ListingExtension* extension) {
    records_changed_ = std::move(changed);
    listing_extension_ = extension;
  }

  /// "/files": the listing for GET; POST creates a record from the body, PUT replaces the one its "ID" names.
  void filesIndex(http::ResponseWriter& w, http::Request& r) const;
  /// "/files/{fileID}": GET reads the live record, PATCH changes the fields the body gives, DELETE soft-deletes it.
  void filesSingle(http::ResponseWriter& w, http::Request& r) const;
  /// "/files/{fileID}/file": the file's raw bytes from disk.
  void filesRaw(http::ResponseWriter& w, http::Request& r) const;
  /// Every live file record with its storage, as JSON.
  void getFiles(http::ResponseWriter& w, http::Request& r) const;

  /// The methods of "/files", "/files/{fileID}" and "/files/{fileID}/file".
  static const std::array<route::Method<FileHandlers>, 3> kFilesIndexMethods;
  static const std::array<route::Method<FileHandlers>, 3> kFilesSingleMethods;
  static const std::array<route::Method<FileHandlers>, 2> kFilesRawMethods;

 private:
  // POST "/files": stores a new record from the body; 201 with the record and its Location.
  void CreateFile(http::ResponseWriter& w, http::Request& r) const;
  // PUT "/files": replaces the writable fields of the live record named by the body's "ID".
  void ReplaceFile(http::ResponseWriter& w, http::Request& r) const;
  // GET "/files/{fileID}": the live record with its storage.
  void GetFile(http::ResponseWriter& w, http::Request& r) const;
  // PATCH "/files/{fileID}": changes the fields the body gives.
  void PatchFile(http::ResponseWriter& w, http::Request& r) const;
  // DELETE "/files/{fileID}": marks the live record deleted; 204 without a body.
  void DeleteFile(http::ResponseWriter& w, http::Request& r) const;

  // The live record with key `id`, with its live storage (or the empty one); raises 404 when there is none.
  File LoadLive(std::uint64_t id) const;
  // Raises a StatusError 422 unless `storage_id` names a live storage.
  void RequireStorage(std::uint64_t storage_id) const;
  // Writes the fields `input` gives to the live record `id` and answers with the record as stored; 404 when the
  // record is not live.
  void UpdateAndAnswer(http::ResponseWriter& w, std::uint64_t id, const RecordInput& input) const;

  // Writes the create's reply for the live record `id`: 201, its Location and the record.
  void AnswerCreated(http::ResponseWriter& w, std::uint64_t id) const;

  orm::DB& db_;
  std::string base_path_;
  StorageRoots roots_;
  std::string fixed_root_;
  idempotency::KeyStore* keys_ = nullptr;
  std::function<void(std::vector<std::uint64_t>)> records_changed_;
  const ListingExtension* listing_extension_ = nullptr;
  bool indent_;
};

}  // namespace velk::files
