#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/records.hpp"
#include "files/running_scans.hpp"
#include "files/storage_roots.hpp"
#include "module/route/method_table.hpp"
#include "platform/http/handler.hpp"

namespace velk::io {
class BlockingPool;
}  // namespace velk::io

namespace velk::orm {
class DB;
}  // namespace velk::orm

namespace velk::idempotency {
class KeyStore;
}  // namespace velk::idempotency

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::files {

class ListingExtension;

/// The default of VELK_SCAN_MAX: the most files one scan catalogues.
inline constexpr std::size_t kDefaultScanMax = 100'000;

/// How storages may be made and scanned.
struct StorageOptions {
  StorageRoots roots;                      ///< where storages may live; none configured refuses every path
  std::size_t scan_max = kDefaultScanMax;  ///< the most records one scan creates
  /// Where a scan walks the tree, off the event loops; none: on the calling thread (tests without loops).
  io::BlockingPool* blocking = nullptr;
  /// The pool under the handlers' DB, on which a scan holds the database server's lock of its storage so that
  /// processes sharing the database scan it one at a time; none: one at a time within this process only.
  sql::Pool* lock_pool = nullptr;
  /// The syncs running in this process; copies of the options share it, so that every caller handed them (the
  /// scan route, a watcher) is kept apart from the others.
  std::shared_ptr<RunningScans> running = std::make_shared<RunningScans>();
  /// Told, after each committed batch of a sync, the IDs of the records it added, moved or changed; called on the
  /// syncing caller's thread between two batches, so it should only hand them on. May be empty.
  std::function<void(std::vector<std::uint64_t>)> records_changed = {};
  /// Adds members to the listing's records when its query asks for them; none: the listing is as it is.
  const ListingExtension* listing_extension = nullptr;
  /// Told when a storage was created, moved or deleted (the watcher reads the storages again); may be unset.
  std::function<void()> changed = {};
};

/// The handlers of the storages API and the directory scan.
class StorageHandlers {
 public:
  /// Handlers on `db`; `base_path` ("/api/v1") prefixes the Location of a created storage.
  /// JSON replies are indented when `indent` (the module configuration's Debug).
  StorageHandlers(orm::DB& db, std::string base_path, StorageOptions options, bool indent = false)
      : db_(db), base_path_(std::move(base_path)), options_(std::move(options)), indent_(indent) {}

  /// Keeps the replies of creates and scans made with an Idempotency-Key in `keys` (null: the header is ignored).
  void UseIdempotencyKeys(idempotency::KeyStore* keys) { keys_ = keys; }

  /// "/storages": GET lists the live storages by ID, POST creates one from {"AbsolutePath": ...}.
  void storagesIndex(http::ResponseWriter& w, http::Request& r) const;
  /// "/storages/{storageID}": GET reads a live storage, PATCH moves it, DELETE soft-deletes it.
  void storagesSingle(http::ResponseWriter& w, http::Request& r) const;
  /// "/storages/{storageID}/scan": catalogues the files below the storage that have no live record; 409 while
  /// another scan of the storage runs.
  void storagesScan(http::ResponseWriter& w, http::Request& r) const;

  /// The methods of "/storages", "/storages/{storageID}" and "/storages/{storageID}/scan".
  static const std::array<route::Method<StorageHandlers>, 2> kStoragesIndexMethods;
  static const std::array<route::Method<StorageHandlers>, 3> kStoragesSingleMethods;
  static const std::array<route::Method<StorageHandlers>, 1> kStoragesScanMethods;

 private:
  // GET "/storages": the live storages by ID.
  void ListStorages(http::ResponseWriter& w, http::Request& r) const;
  // POST "/storages": a new storage from {"AbsolutePath": ...}; 201 with it and its Location.
  void CreateStorage(http::ResponseWriter& w, http::Request& r) const;
  // GET "/storages/{storageID}": the live storage.
  void GetStorage(http::ResponseWriter& w, http::Request& r) const;
  // PATCH "/storages/{storageID}": moves the storage to the body's AbsolutePath, if it gives one.
  void MoveStorage(http::ResponseWriter& w, http::Request& r) const;
  // DELETE "/storages/{storageID}": marks the live storage deleted; 204 without a body.
  void DeleteStorage(http::ResponseWriter& w, http::Request& r) const;
  // The live storage the path's ID names; raises 404 (without a statement for an ID that is not canonical).
  Storage LoadLive(const http::Request& r) const;
  // The path as stored, or raises the refusal: 403 without roots, 400 naming the rule, 409 when another live
  // storage (not `self`) has it.
  std::string AcceptPath(const std::string& path, std::uint64_t self) const;

  // Writes the create's reply for the live storage `id`: 201, its Location and the storage.
  void AnswerCreated(http::ResponseWriter& w, std::uint64_t id) const;

  orm::DB& db_;
  std::string base_path_;
  StorageOptions options_;
  idempotency::KeyStore* keys_ = nullptr;
  bool indent_;
};

}  // namespace velk::files
