#include "files/repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <source_location>
#include <string>

#include "files/raw_file.hpp"
#include "files/record_input.hpp"
#include "files/stored_path.hpp"
#include "module/errors/errors.hpp"
#include "platform/io/unique_fd.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/orm/db.hpp"

namespace velk::files {

namespace {

using errors::HandleError;

}  // namespace

void Repository::filesIndex(http::ResponseWriter& w, http::Request& r) const {
  if (r.method == "GET") {
    getFiles(w, r);
  } else if (r.method == "POST") {
    CreateFile(w, r);
  } else if (r.method == "PUT") {
    ReplaceFile(w, r);
  }
}

void Repository::filesSingle(http::ResponseWriter& w, http::Request& r) const {
  if (r.method == "GET") {
    GetFile(w, r);
  } else if (r.method == "PATCH") {
    PatchFile(w, r);
  } else if (r.method == "DELETE") {
    DeleteFile(w, r);
  }
}

File Repository::LoadLive(const orm::Condition& condition) const {
  File file;
  HandleError(errors::ErrDatabase, db_.First(file, condition));
  if (file.StorageID != 0) HandleError(errors::ErrDatabase, db_.Preload(file, "Storage"));
  return file;
}

void Repository::RequireStorage(std::uint64_t storage_id) const {
  Storage storage;
  const Error found = db_.First(storage, orm::Condition{"id = ?", {sql::Value(storage_id)}});
  if (orm::IsRecordNotFound(found)) {
    const auto here = std::source_location::current();
    throw errors::StatusError(Error("storage " + std::to_string(storage_id) + " not found"), 422,
                              {here.file_name(), static_cast<unsigned>(here.line())});
  }
  HandleError(errors::ErrDatabase, found);
}

void Repository::SaveAndAnswer(http::ResponseWriter& w, File file) const {
  // Save writes a nested storage that carries a key as a whole row, which would move its UpdatedAt: with the
  // empty storage only the file's own row is written. StorageID is what links the two.
  file.Storage = Storage{};
  HandleError(errors::ErrDatabase, db_.Save(file));
  // Read back, so the reply shows the times as the database keeps them (whole seconds), as a later GET does.
  const File stored = LoadLive(orm::Condition{"id = ?", {sql::Value(file.base.ID)}});
  repository::JSONResp(w, stored);
}

void Repository::CreateFile(http::ResponseWriter& w, http::Request& r) const {
  const RecordInput input = ReadRecordInput(r, WriteKind::kCreate);
  RequireStorage(*input.StorageID);
  File file;
  input.ApplyTo(file);
  HandleError(errors::ErrDatabase, db_.Create(file));
  const File stored = LoadLive(orm::Condition{"id = ?", {sql::Value(file.base.ID)}});
  w.Header().set("Location", base_path_ + "/files/" + std::to_string(stored.base.ID));
  w.WriteHeader(201);
  repository::JSONResp(w, stored);
}

void Repository::ReplaceFile(http::ResponseWriter& w, http::Request& r) const {
  const RecordInput input = ReadRecordInput(r, WriteKind::kReplace);
  File file = LoadLive(orm::Condition{"id = ?", {sql::Value(*input.ID)}});
  RequireStorage(*input.StorageID);
  input.ApplyTo(file);
  SaveAndAnswer(w, std::move(file));
}

void Repository::GetFile(http::ResponseWriter& w, http::Request& r) const {
  const File file = LoadLive(orm::Condition{"id = ?", {sql::Value(std::string(r.Var("fileID")))}});
  repository::JSONResp(w, file);
}

void Repository::PatchFile(http::ResponseWriter& w, http::Request& r) const {
  RecordInput input = ReadRecordInput(r, WriteKind::kPatch);
  File file = LoadLive(orm::Condition{"id = ?", {sql::Value(std::string(r.Var("fileID")))}});
  if (!input.StorageID && !input.RelativePath && !input.FileType) {
    // Nothing to change: no write, so UpdatedAt stays.
    repository::JSONResp(w, file);
    return;
  }
  if (input.StorageID) RequireStorage(*input.StorageID);
  input.ApplyTo(file);
  SaveAndAnswer(w, std::move(file));
}

void Repository::DeleteFile(http::ResponseWriter& w, http::Request& r) const {
  std::uint64_t deleted = 0;
  HandleError(errors::ErrDatabase, db_.SoftDelete<File>(sql::Value(std::string(r.Var("fileID"))), &deleted));
  if (deleted == 0) HandleError(errors::ErrDatabase, orm::ErrRecordNotFound());
  w.WriteHeader(204);
}

void Repository::getFiles(http::ResponseWriter& w, http::Request&) const {
  std::vector<File> files;
  HandleError(errors::ErrDatabase, db_.Find(files));
  HandleError(errors::ErrDatabase, db_.Preload(files, "Storage"));
  repository::JSONResp(w, files);
}

void Repository::filesRaw(http::ResponseWriter& w, http::Request& r) const {
  // Every reply of this route, errors included, is stored content that must not act on the API's origin.
  MarkAsStoredContent(w);
  File file;
  HandleError(errors::ErrDatabase,
              db_.First(file, orm::Condition{"id = ?", {sql::Value(std::string(r.Var("fileID")))}}));
  if (file.StorageID != 0) HandleError(errors::ErrDatabase, db_.Preload(file, "Storage"));

  // A row written outside the API may name a path that climbs out of its root: nothing of it is opened.
  if (const auto why = WhyOutsideRoot(file.RelativePath)) {
    const auto here = std::source_location::current();
    throw errors::StatusError(Error("path leaves its storage root: " + file.RelativePath + ": " + *why), 403,
                              {here.file_name(), static_cast<unsigned>(here.line())});
  }
  ServeRawFile(w, r, JoinStoragePath(file.Storage.AbsolutePath, file.RelativePath));
}

}  // namespace velk::files
