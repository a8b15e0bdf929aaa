#include "files/repository.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <source_location>
#include <string>
#include <vector>

#include "files/access_scope.hpp"
#include "files/file_listing.hpp"
#include "files/list_query.hpp"
#include "files/raw_file.hpp"
#include "files/record_input.hpp"
#include "files/stored_path.hpp"
#include "module/access/access.hpp"
#include "module/errors/errors.hpp"
#include "module/id/record_id.hpp"
#include "module/idempotency/claim.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/io/unique_fd.hpp"
#include "platform/orm/db.hpp"

namespace velk::files {

namespace {

using errors::HandleError;

// From this many records on, a listing's memory is handed back to the system once it is answered: the allocator
// would keep it for the thread's next request, and a large listing is rare.
constexpr std::size_t kLargeListing = 10'000;

void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

// The write methods pass the token check; reads stay open.
const std::array<route::Method<FileHandlers>, 3> FileHandlers::kFilesIndexMethods = {{
    {"GET", &FileHandlers::getFiles, false},
    {"POST", &FileHandlers::CreateFile, true},
    {"PUT", &FileHandlers::ReplaceFile, true},
}};
const std::array<route::Method<FileHandlers>, 3> FileHandlers::kFilesSingleMethods = {{
    {"GET", &FileHandlers::GetFile, false},
    {"PATCH", &FileHandlers::PatchFile, true},
    {"DELETE", &FileHandlers::DeleteFile, true},
}};
const std::array<route::Method<FileHandlers>, 2> FileHandlers::kFilesRawMethods = {{
    {"GET", &FileHandlers::filesRaw, false},
    {"HEAD", &FileHandlers::filesRaw, false},
}};

void FileHandlers::filesIndex(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kFilesIndexMethods, w, r);
}

void FileHandlers::filesSingle(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kFilesSingleMethods, w, r);
}

File FileHandlers::LoadLive(std::uint64_t id) const {
  File file;
  HandleError(errors::ErrDatabase, db_.First(file, orm::WhereID(id)));
  if (file.StorageID != 0) HandleError(errors::ErrDatabase, db_.Preload(file, "Storage"));
  return file;
}

void FileHandlers::RequireStorage(std::uint64_t storage_id) const {
  Storage storage;
  const error::Error found = db_.First(storage, orm::WhereID(storage_id));
  if (orm::IsRecordNotFound(found)) {
    errors::RaiseStatus(422, "storage " + std::to_string(storage_id) + " not found");
  }
  HandleError(errors::ErrDatabase, found);
}

void FileHandlers::UpdateAndAnswer(http::ResponseWriter& w, std::uint64_t id, const RecordInput& input) const {
  // Only the columns the body gives are written, in one statement: a client that changes another field at the same
  // moment keeps its change.
  std::vector<orm::Assignment> changes;
  if (input.StorageID) changes.push_back({"StorageID", sql::Value(*input.StorageID)});
  if (input.RelativePath) changes.push_back({"RelativePath", sql::Value(*input.RelativePath)});
  if (input.FileType) changes.push_back({"FileType", sql::Value(*input.FileType)});
  File stored;
  HandleError(errors::ErrDatabase, db_.Update(stored, id, changes));
  if (records_changed_) records_changed_({stored.base.ID});
  if (stored.StorageID != 0) HandleError(errors::ErrDatabase, db_.Preload(stored, "Storage"));
  repository::JSONResp(w, stored, indent_);
}

void FileHandlers::CreateFile(http::ResponseWriter& w, http::Request& r) const {
  idempotency::Claim claim(keys_, r, access::CallerKey(r));
  const idempotency::Recreate recreate = [this](http::ResponseWriter& out, std::uint64_t id) {
    AnswerCreated(out, id);
  };
  if (claim.Replay(w, recreate)) return;
  const RecordInput input = ReadRecordInput(r, WriteKind::kCreate);
  RequireStorage(*input.StorageID);
  File file;
  input.ApplyTo(file);
  const error::Error created = db_.Create(file, claim.RecordIn(201, base_path_ + "/files/"));
  // Another instance may have made the record for the same key meanwhile: its reply stands.
  if (created && claim.ReplayAfterFailure(w, recreate)) return;
  HandleError(errors::ErrDatabase, created);
  if (records_changed_) records_changed_({file.base.ID});
  claim.Answer(w, [&](http::ResponseWriter& out) { AnswerCreated(out, file.base.ID); });
}

void FileHandlers::AnswerCreated(http::ResponseWriter& w, std::uint64_t id) const {
  const File stored = LoadLive(id);
  w.Header().set("Location", base_path_ + "/files/" + std::to_string(stored.base.ID));
  w.WriteHeader(201);
  repository::JSONResp(w, stored, indent_);
}

void FileHandlers::ReplaceFile(http::ResponseWriter& w, http::Request& r) const {
  const RecordInput input = ReadRecordInput(r, WriteKind::kReplace);
  RequireStorage(*input.StorageID);
  UpdateAndAnswer(w, *input.ID, input);
}

void FileHandlers::GetFile(http::ResponseWriter& w, http::Request& r) const {
  const File file = LoadLive(id::RecordIDOrNotFound(r.Var("fileID")));
  repository::JSONResp(w, file, indent_);
}

void FileHandlers::PatchFile(http::ResponseWriter& w, http::Request& r) const {
  const RecordInput input = ReadRecordInput(r, WriteKind::kPatch);
  const std::uint64_t file_id = id::RecordIDOrNotFound(r.Var("fileID"));
  if (!input.StorageID && !input.RelativePath && !input.FileType) {
    // Nothing to change: no write, so UpdatedAt stays.
    repository::JSONResp(w, LoadLive(file_id), indent_);
    return;
  }
  if (input.StorageID) RequireStorage(*input.StorageID);
  UpdateAndAnswer(w, file_id, input);
}

void FileHandlers::DeleteFile(http::ResponseWriter& w, http::Request& r) const {
  const std::uint64_t file_id = id::RecordIDOrNotFound(r.Var("fileID"));
  std::uint64_t deleted = 0;
  HandleError(errors::ErrDatabase, db_.SoftDelete<File>(sql::Value(file_id), &deleted));
  if (deleted == 0) HandleError(errors::ErrDatabase, orm::ErrRecordNotFound());
  w.WriteHeader(204);
}

void FileHandlers::getFiles(http::ResponseWriter& w, http::Request& r) const {
  const ListQuery query = ParseListQuery(r.raw_query);
  FileListing listing;
  const bool extended = listing_extension_ != nullptr && listing_extension_->Wanted(r.raw_query);
  std::vector<std::uint64_t> ids;
  const auto keep = [&listing, &ids, extended](const File& file) {
    listing.Add(file);
    if (extended) ids.push_back(file.base.ID);
  };
  std::string next;
  if (!query.Any()) {
    HandleError(errors::ErrDatabase, db_.ForEach<File>(Narrowed(orm::Condition{}, r), std::nullopt, keep));
  } else {
    // One row beyond the page tells whether another page follows.
    orm::Ordering order{"id", std::nullopt, ListOrderTerms(query)};
    if (query.limit) order.limit = *query.limit + 1;
    // An ordered page's cursor needs the name of its last record, the one before the row beyond.
    std::string last_name;
    std::string name_before;
    const bool by_name = query.order && query.order->key == SortKey::kName;
    const auto keep_page = [&](const File& file) {
      keep(file);
      if (!by_name) return;
      name_before.swap(last_name);
      last_name.assign(FileName(file.RelativePath));
    };
    HandleError(errors::ErrDatabase, db_.ForEach<File>(Narrowed(ListCondition(query), r), order, keep_page));
    if (query.limit && listing.Size() > *query.limit) {
      listing.DropLast();
      if (extended) ids.pop_back();
      if (!query.order) {
        next = NextPageTarget(base_path_ + "/files", query, listing.LastID());
      } else {
        ListCursor cursor{*query.order, listing.LastID(), std::nullopt};
        if (by_name) {
          cursor.key = std::move(name_before);
        } else {
          sql::ResultSet key;
          HandleError(errors::ErrDatabase,
                      db_.Pool().Execute(CursorKeyStatement(query.order->key), {sql::Value(cursor.id)}, key).error);
          if (!key.rows.empty() && !key.rows[0].empty()) {
            if (const std::string* text = key.rows[0][0].If<std::string>()) cursor.key = *text;
          }
        }
        next = NextPageTarget(base_path_ + "/files", query, cursor);
      }
      if (extended) next += "&" + std::string(listing_extension_->QueryPart());
    }
  }
  // The storages of the records, read as the listing's belongs-to load reads them.
  std::vector<Storage> storages;
  const std::vector<sql::Value> keys = listing.StorageKeys();
  if (!keys.empty()) HandleError(errors::ErrDatabase, db_.FindByKeys(keys, storages));
  // The reply is streamed: what would make its encoding fail is found before the first byte.
  if (!listing.Encodable(storages)) repository::RaiseUnencodable();
  const ExtraMembers extra = extended ? listing_extension_->Prepare(ids) : ExtraMembers();
  if (!next.empty()) w.Header().set("Link", "<" + next + ">; rel=\"next\"");
  {
    repository::JSONStream stream(w, indent_);
    listing.Write(stream.Writer(), storages, extra);
    stream.Finish();
  }
  if (listing.Size() >= kLargeListing) {
    listing = FileListing{};
    ReturnFreedMemory();
  }
}

void FileHandlers::filesRaw(http::ResponseWriter& w, http::Request& r) const {
  // Every reply of this route, errors included, is stored content that must not act on the API's origin.
  MarkAsStoredContent(w);
  File file;
  HandleError(errors::ErrDatabase, db_.First(file, orm::WhereID(std::string(r.Var("fileID")))));
  if (file.StorageID != 0) HandleError(errors::ErrDatabase, db_.Preload(file, "Storage"));

  // A row written outside the API may name a path that climbs out of its root: nothing of it is opened.
  if (const auto why = WhyOutsideRoot(file.RelativePath)) {
    const auto here = std::source_location::current();
    throw errors::StatusError(error::Error("path leaves its storage root: " + file.RelativePath + ": " + *why), 403,
                              {here.file_name(), static_cast<unsigned>(here.line())});
  }
  // Without a live storage there is no directory to read from: the working directory is none.
  if (file.Storage.base.ID == 0) errors::RaiseStatus(404, "storage " + std::to_string(file.StorageID) + " not found");
  const std::string& root = file.Storage.AbsolutePath;
  ServeRawFile(w, r, roots_.Confine(root, !fixed_root_.empty() && root == fixed_root_), root, file.RelativePath);
}

}  // namespace velk::files
