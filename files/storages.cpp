/*
 * Serves the storages API: the index and single-storage entry points dispatch through the method
 * tables to handlers that read or write Storage rows, and the scan route hands its work to
 * SyncStorage. Failures leave a handler as exceptions from Raise or HandleError, so the lines
 * after a check run only when it passed. Creates and scans first ask their idempotency claim for
 * an earlier reply, before the body or the storage is looked at. Successful creates, moves and
 * deletes call the `changed` hook after their database write, so a listener that reads the
 * storages again sees the new state.
 */
#include "files/storages.hpp"

#include <algorithm>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "files/access_scope.hpp"
#include "files/list_query.hpp"
#include "files/running_scans.hpp"
#include "files/scan.hpp"
#include "files/shared_scan_lock.hpp"
#include "files/sync.hpp"
#include "module/access/access.hpp"
#include "module/errors/errors.hpp"
#include "module/id/record_id.hpp"
#include "module/idempotency/claim.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/db.hpp"
#include "platform/time/time_text.hpp"

namespace velk::files {

namespace {

using errors::HandleError;

// The default argument is evaluated at the call site, so the error carries the caller's file and
// line, not this function's.
[[noreturn]] void Raise(int status, const std::string& message,
                        std::source_location where = std::source_location::current()) {
  throw errors::StatusError(error::Error(message), status, {where.file_name(), static_cast<unsigned>(where.line())});
}

// Passes `where` on so that the error names the caller. HandleError returns when given no error,
// so the final Raise is what lets this function be [[noreturn]].
[[noreturn]] void RaiseNotFound(std::source_location where = std::source_location::current()) {
  HandleError(errors::ErrDatabase, orm::ErrRecordNotFound(), where);
  Raise(404, "record not found");  // not reached: HandleError raised
}

[[noreturn]] void RaiseDecoding(const std::string& what, std::source_location where = std::source_location::current()) {
  HandleError(errors::ErrDecodingJSON, error::Error(what), where);
  Raise(400, what);  // not reached: HandleError raised
}

// The body's "AbsolutePath", or nullopt when the object has none.
std::optional<std::string> ReadAbsolutePath(const http::Request& r) {
  if (r.body_too_large) Raise(413, "request body too large");
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos)
    RaiseDecoding("the body is empty, a JSON object was expected");
  boost::json::parser parser;
  boost::system::error_code ec;
  // write() expects one complete JSON text: a body cut short, or one with more text after the
  // object, sets `ec` as a syntax error does.
  const std::size_t used = parser.write(r.body.data(), r.body.size(), ec);
  if (ec) RaiseDecoding(ec.message() + " at byte " + std::to_string(used));
  const boost::json::value document = parser.release();
  if (!document.is_object()) RaiseDecoding("the body must be a JSON object");
  const boost::json::value* path = document.get_object().if_contains("AbsolutePath");
  // A missing member differs from a null one: {} gives nullopt, which a create refuses and a move
  // takes as no change, while {"AbsolutePath": null} fails the string test below.
  if (path == nullptr) return std::nullopt;
  if (!path->is_string()) RaiseDecoding("AbsolutePath must be a string");
  return std::string(path->get_string());
}

}  // namespace

Storage StorageHandlers::LoadLive(const http::Request& r) const {
  const std::uint64_t key = id::RecordIDOrNotFound(r.Var("storageID"));
  Storage storage;
  HandleError(errors::ErrDatabase, db_.First(storage, orm::WhereID(key)));
  return storage;
}

// Leaving out `self` lets a storage keep its own directory: moving storage 7 to where it already
// is compares it with the others, not with row 7, and raises no 409.
std::string StorageHandlers::AcceptPath(const std::string& path, std::uint64_t self) const {
  const StoragePathCheck check = options_.roots.Check(path);
  if (check.status != 0) Raise(check.status, check.problem);
  // The same tree reached by another way (a link, or a row stored before directories were stored resolved) is the
  // same storage: the live ones are compared by their real directories. There are few storages, so all are read.
  std::vector<Storage> live;
  HandleError(errors::ErrDatabase, db_.Find(live, orm::Condition{"id <> ?", {sql::Value(self)}}));
  for (const Storage& other : live) {
    // The stored text is compared first, so a storage whose directory is missing at the moment
    // still holds its path. When ResolveDirectory yields nullopt, the comparison is simply false.
    if (other.AbsolutePath == check.stored || ResolveDirectory(other.AbsolutePath) == check.stored)
      Raise(409, "AbsolutePath is already storage " + std::to_string(other.base.ID));
  }
  return check.stored;
}

// The write methods pass the token check; reads stay open.
const std::array<route::Method<StorageHandlers>, 2> StorageHandlers::kStoragesIndexMethods = {{
    {"GET", &StorageHandlers::ListStorages, false},
    {"POST", &StorageHandlers::CreateStorage, true},
}};
const std::array<route::Method<StorageHandlers>, 3> StorageHandlers::kStoragesSingleMethods = {{
    {"GET", &StorageHandlers::GetStorage, false},
    {"PATCH", &StorageHandlers::MoveStorage, true},
    {"DELETE", &StorageHandlers::DeleteStorage, true},
}};
const std::array<route::Method<StorageHandlers>, 1> StorageHandlers::kStoragesScanMethods = {{
    {"POST", &StorageHandlers::storagesScan, true},
}};

void StorageHandlers::storagesIndex(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kStoragesIndexMethods, w, r);
}

void StorageHandlers::storagesSingle(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kStoragesSingleMethods, w, r);
}

void StorageHandlers::ListStorages(http::ResponseWriter& w, http::Request& r) const {
  std::vector<Storage> storages;
  HandleError(errors::ErrDatabase, db_.Find(storages));
  // Storages outside the caller's scope are dropped without an error, so the reply does not tell
  // that they exist.
  std::erase_if(storages, [&r](const Storage& storage) { return !StorageVisible(r, storage.base.ID); });
  std::sort(storages.begin(), storages.end(), [](const Storage& a, const Storage& b) { return a.base.ID < b.base.ID; });
  repository::JSONResp(w, storages, indent_);
}

void StorageHandlers::CreateStorage(http::ResponseWriter& w, http::Request& r) const {
  // The claim must come before AcceptPath: a repeated create would otherwise meet the storage its
  // first attempt made and get 409 instead of its 201.
  idempotency::Claim claim(keys_, r, access::CallerKey(r));
  const idempotency::Recreate recreate = [this](http::ResponseWriter& out, std::uint64_t id) {
    AnswerCreated(out, id);
  };
  if (claim.Replay(w, recreate)) return;
  const std::optional<std::string> path = ReadAbsolutePath(r);
  if (!path) Raise(400, "missing AbsolutePath");
  Storage storage;
  storage.AbsolutePath = AcceptPath(*path, 0);
  const error::Error created = db_.Create(storage, claim.RecordIn(201, base_path_ + "/storages/"));
  // Another instance may have made the storage for the same key meanwhile: its reply stands.
  if (created && claim.ReplayAfterFailure(w, recreate)) return;
  HandleError(errors::ErrDatabase, created);
  if (options_.changed) options_.changed();
  claim.Answer(w, [&](http::ResponseWriter& out) { AnswerCreated(out, storage.base.ID); });
}

// Serves both the first reply and a rebuilt one. The row is read again, so a rebuilt reply shows
// the storage as it is now, including a later move.
void StorageHandlers::AnswerCreated(http::ResponseWriter& w, std::uint64_t id) const {
  Storage stored;
  HandleError(errors::ErrDatabase, db_.First(stored, orm::WhereID(id)));
  w.Header().set("Location", base_path_ + "/storages/" + std::to_string(stored.base.ID));
  w.WriteHeader(201);
  repository::JSONResp(w, stored, indent_);
}

void StorageHandlers::GetStorage(http::ResponseWriter& w, http::Request& r) const {
  repository::JSONResp(w, LoadLive(r), indent_);
}

void StorageHandlers::MoveStorage(http::ResponseWriter& w, http::Request& r) const {
  Storage storage = LoadLive(r);
  const std::optional<std::string> path = ReadAbsolutePath(r);
  if (path) {
    storage.AbsolutePath = AcceptPath(*path, storage.base.ID);
    // The recorded device has to go along with the old path. If it stayed and the new directory
    // were on another device with none of the known files, SyncStorage would take the disk for
    // unmounted and refuse the scan.
    HandleError(errors::ErrDatabase, db_.Save(storage));
    // The next scan takes the directory's device as it finds it.
    HandleError(errors::ErrDatabase, ForgetStorageDevice(db_, storage.base.ID));
    if (options_.changed) options_.changed();
    HandleError(errors::ErrDatabase, db_.First(storage, orm::WhereID(storage.base.ID)));
  }
  repository::JSONResp(w, storage, indent_);
}

void StorageHandlers::DeleteStorage(http::ResponseWriter& w, http::Request& r) const {
  const Storage storage = LoadLive(r);
  std::uint64_t deleted = 0;
  HandleError(errors::ErrDatabase, db_.SoftDelete<Storage>(sql::Value(storage.base.ID), &deleted));
  // Another request may delete the row after LoadLive read it; the one that changed no row answers
  // 404.
  if (deleted == 0) RaiseNotFound();
  // Stops a scan in this process, once the row is marked deleted. A scan elsewhere ends at its
  // next write batch, because each batch's transaction requires a live storage.
  options_.running->Stop(storage.base.ID);
  if (options_.changed) options_.changed();
  w.WriteHeader(204);
}

void StorageHandlers::storagesScan(http::ResponseWriter& w, http::Request& r) const {
  // A scan adds only what is missing, so running it again is harmless; the key gives the first reply back.
  idempotency::Claim repeat(keys_, r, access::CallerKey(r));
  if (repeat.Replay(w, nullptr)) return;
  const Storage storage = LoadLive(r);
  const std::string subtree = ParseFolderQuery(r.raw_query).path;
  const SyncOutcome outcome = SyncStorage(db_, options_, storage, subtree);
  // Cases ending in Raise need no break, as it never returns. For kFailed, HandleError raises the
  // error that SyncStorage stored in the outcome; batches committed before it stay. Only kDone
  // goes on to the reply.
  switch (outcome.status) {
    case SyncStatus::kDone:
      break;
    case SyncStatus::kRootRefused:
      Raise(outcome.http_status, outcome.problem);
    case SyncStatus::kRootUnavailable:
    case SyncStatus::kBadSubtree:
      Raise(400, outcome.problem);
    case SyncStatus::kUnreadable:
    case SyncStatus::kStopped:
      // The storage is there but its disk is not, for now: nothing is wrong with the request.
      Raise(503, outcome.problem);
    case SyncStatus::kBusy:
    case SyncStatus::kBusyElsewhere:
      Raise(409, outcome.problem);
    case SyncStatus::kStorageGone:
      Raise(404, outcome.problem);
    case SyncStatus::kFailed:
      HandleError(errors::ErrDatabase, outcome.error);
  }
  // A scan cut short by its limit is still a success: with scan_max 100000 and 100500 new files,
  // the reply has 100000 added and truncated true, and another scan can take the rest.
  const ScanFigures& f = outcome.figures;
  repeat.Answer(w, [this, &f](http::ResponseWriter& out) { repository::JSONResp(out, f, indent_); });
}

}  // namespace velk::files
