#include "files/repository.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <source_location>
#include <string>

#include "files/file_listing.hpp"
#include "files/list_query.hpp"
#include "files/record_input.hpp"
#include "module/errors/errors.hpp"
#include "platform/io/unique_fd.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/orm/db.hpp"

namespace velk::files {

namespace {

using errors::HandleError;

// The system's reason in the lower-case wording of the error replies: "no such file or directory".
std::string Reason(int error_number) {
  std::string text = std::strerror(error_number);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}


// From this many records on, a listing's memory is handed back to the system once it is answered: the allocator
// would keep it for the thread's next request, and a large listing is rare.
constexpr std::size_t kLargeListing = 10'000;

void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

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

void Repository::getFiles(http::ResponseWriter& w, http::Request& r) const {
  const ListQuery query = ParseListQuery(r.raw_query);
  FileListing listing;
  const auto keep = [&listing](const File& file) { listing.Add(file); };
  std::string next;
  if (!query.Any()) {
    HandleError(errors::ErrDatabase, db_.ForEach<File>(orm::Condition{}, std::nullopt, keep));
  } else {
    // One row beyond the page tells whether another page follows.
    orm::Ordering order{"id", std::nullopt};
    if (query.limit) order.limit = *query.limit + 1;
    HandleError(errors::ErrDatabase, db_.ForEach<File>(ListCondition(query), order, keep));
    if (query.limit && listing.Size() > *query.limit) {
      listing.DropLast();
      next = NextPageTarget(base_path_ + "/files", query, listing.LastID());
    }
  }
  // The storages of the records, read as the listing's belongs-to load reads them.
  std::vector<Storage> storages;
  const std::vector<sql::Value> keys = listing.StorageKeys();
  if (!keys.empty()) HandleError(errors::ErrDatabase, db_.FindByKeys(keys, storages));
  // The reply is streamed: what would make its encoding fail is found before the first byte.
  if (!listing.Encodable(storages)) repository::RaiseUnencodable();
  if (!next.empty()) w.Header().set("Link", "<" + next + ">; rel=\"next\"");
  {
    repository::JSONStream stream(w);
    listing.Write(stream.Writer(), storages);
    stream.Finish();
  }
  if (listing.Size() >= kLargeListing) {
    listing = FileListing{};
    ReturnFreedMemory();
  }
}

void Repository::filesRaw(http::ResponseWriter& w, http::Request& r) const {
  File file;
  HandleError(errors::ErrDatabase,
              db_.First(file, orm::Condition{"id = ?", {sql::Value(std::string(r.Var("fileID")))}}));
  if (file.StorageID != 0) HandleError(errors::ErrDatabase, db_.Preload(file, "Storage"));

  // Root and relative path are joined as stored: nothing is added or normalised.
  const std::string path = file.Storage.AbsolutePath + file.RelativePath;
  // O_NONBLOCK: a FIFO in the catalogue must not hold the connection thread in open(2) or read(2).
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int open_error = errno;
    HandleError(errors::ErrReadingFile, Error("open " + path + ": " + Reason(open_error)));
  }

  // The first bytes decide the sniffed type; the rest streams without being held in memory.
  char head[512];
  ssize_t got = ::read(fd.get(), head, sizeof head);
  while (got < 0 && errno == EINTR) got = ::read(fd.get(), head, sizeof head);
  if (got < 0) {
    const int read_error = errno;
    HandleError(errors::ErrReadingFile, Error("read " + path + ": " + Reason(read_error)));
  }
  if (got == 0) return;

  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const auto first = static_cast<std::uint64_t>(got);
  if (regular && static_cast<std::uint64_t>(st.st_size) >= first)
    w.Header().set("Content-Length", std::to_string(st.st_size));
  // A peer that went away is no failure of ours: the rest of the reply is dropped.
  if (!w.Write(std::string_view(head, first))) return;
  if (regular) {
    if (static_cast<std::uint64_t>(st.st_size) > first)
      w.WriteFile(fd.get(), first, static_cast<std::uint64_t>(st.st_size) - first);
    return;
  }
  // Not a regular file (a device, a FIFO): stream what it gives until its end, in bounded memory.
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !w.Write(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace velk::files
