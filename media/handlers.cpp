/*
 * Answers requests for a record's stored facts and its thumbnail, and makes a storage's thumbnails
 * ahead of time. A thumbnail request looks in the cache first and hands a miss to the blocking
 * pool, where Produce asks the cache again and lets the decoder fill it. Warming runs the same
 * Produce on a thread for each storage. warm_mutex_ guards the threads and the set of storages
 * being warmed, and the destructor stops and joins those threads.
 */
#include "media/handlers.hpp"

#include <sys/stat.h>

#include <charconv>
#include <string_view>

#include "media/accept.hpp"
#include "media/media_json.hpp"
#include "media/media_row.hpp"
#include "module/errors/errors.hpp"
#include "module/id/record_id.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/file_version.hpp"
#include "platform/io/on_demand_threads.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"

namespace velk::media {

namespace {

using errors::HandleError;

// Given just to a URL that names the current version in `v`; a year (31536000 seconds) is fine
// there because a changed file gets another version.
constexpr std::string_view kImmutable = "private, max-age=31536000, immutable";

// The value of the query's parameter `name` (still encoded); nullopt when absent.
std::optional<std::string_view> Parameter(std::string_view query, std::string_view name) {
  std::optional<std::string_view> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A later pair replaces an earlier one, so size=128&size=256 gives 256. A name without `=`
    // gives an empty value, not nullopt.
    if (pair.substr(0, eq) == name) found = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

int ThumbnailSize(std::string_view query) {
  const std::optional<std::string_view> text = Parameter(query, "size");
  int size = 0;
  if (text) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), size);
    // The whole text must be a number: 128px parses as 128 but stops at the p, so it falls back to
    // 0 and is refused like an absent size.
    if (ec != std::errc() || end != text->data() + text->size()) size = 0;
  }
  for (const int allowed : kThumbnailSizes)
    if (size == allowed) return size;
  errors::RaiseStatus(400, "invalid query parameter size: must be one of 128, 256, 512, 1024");
}

// Judged by the wording of the reason, with the same test as Gatherer::Gather; the two must change
// together to keep the observer's labels alike.
std::string_view KindOfWorkerFailure(std::string_view reason) {
  return reason.find("time") != std::string_view::npos ? "timed_out" : "crashed";
}

// Counts thumbnails, not records: a record adds one for each size in kWarmSizes.
struct WarmFigures {
  std::uint64_t made = 0;
  std::uint64_t cached = 0;
  std::uint64_t failed = 0;
};

}  // namespace

const std::array<route::Method<MediaHandlers>, 1> MediaHandlers::kFilesMediaMethods = {{
    {"GET", &MediaHandlers::GetMedia, false},
}};
const std::array<route::Method<MediaHandlers>, 2> MediaHandlers::kFilesThumbnailMethods = {{
    {"GET", &MediaHandlers::GetThumbnail, false},
    {"HEAD", &MediaHandlers::GetThumbnail, false},
}};
const std::array<route::Method<MediaHandlers>, 1> MediaHandlers::kStoragesThumbnailsMethods = {{
    {"POST", &MediaHandlers::WarmStorage, true},
}};

MediaHandlers::MediaHandlers(orm::DB& db, sql::Pool& pool, const FileRoots& roots, ThumbnailCache* cache,
                             Decoder* decoder, MediaObserver* observer, bool indent)
    : db_(db),
      pool_(pool),
      roots_(roots),
      cache_(cache),
      decoder_(decoder),
      observer_(observer),
      indent_(indent),
      blocking_(io::BlockingPool::DefaultThreads(), io::BlockingPool::kDefaultQueueLimit, "thumbnails") {}

// The flag is set before the lock is taken, so a WarmStorage that gets the lock after the swap
// sees it and starts no thread. The threads are joined outside the lock because Warm takes it at
// its end; holding it here would deadlock.
MediaHandlers::~MediaHandlers() {
  stopping_ = true;
  std::map<std::uint64_t, std::thread> warms;
  {
    const std::lock_guard lock(warm_mutex_);
    warms.swap(warms_);
  }
  for (auto& [id, thread] : warms) thread.join();
}

void MediaHandlers::filesMedia(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kFilesMediaMethods, w, r);
}

void MediaHandlers::filesThumbnail(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kFilesThumbnailMethods, w, r);
}

void MediaHandlers::storagesThumbnails(http::ResponseWriter& w, http::Request& r) const {
  route::Dispatch(*this, kStoragesThumbnailsMethods, w, r);
}

// Callers use the record unchecked and count on HandleError not to return when the load failed.
files::File MediaHandlers::LoadLive(std::uint64_t id) const {
  files::File file;
  HandleError(errors::ErrDatabase, LoadLiveRecord(pool_, id, file));
  return file;
}

// Produce uses cache_ without a null check, so a warm may start only after this passes.
void MediaHandlers::RequireThumbnails() const {
  if (cache_ == nullptr) errors::RaiseStatus(404, "thumbnails are not configured");
  if (decoder_ == nullptr) errors::RaiseStatus(404, "thumbnails are not available");
}

void MediaHandlers::GetMedia(http::ResponseWriter& w, http::Request& r) const {
  const files::File file = LoadLive(id::RecordIDOrNotFound(r.Var("fileID")));
  // Refused as the raw route refuses it; a file that is merely missing or not regular still has its row to show.
  const RecordFile opened = OpenRecordFile(file, roots_);
  if (opened.outside) errors::RaiseStatus(403, opened.problem);
  std::unordered_map<std::uint64_t, MediaRow> rows;
  HandleError(errors::ErrDatabase, LoadMediaRows(pool_, {file.base.ID}, rows));
  const auto found = rows.find(file.base.ID);
  repository::JSONStream stream(w, indent_);
  WriteMedia(stream.Writer(), found == rows.end() ? nullptr : &found->second);
  stream.Finish();
}

// Reports a refusal in `status` and `problem` instead of raising, so that Warm can count it and go
// on. A `status` of 0 means the decoder could be asked; how that ended is in `answer.status`. The
// caller must have made sure that cache_ is not null.
Produced MediaHandlers::Produce(const files::File& file, int longest_edge, ThumbnailFormat format) const {
  Produced out;
  RecordFile opened = OpenRecordFile(file, roots_);
  if (opened.status != 0) {
    out.status = opened.status;
    out.problem = std::move(opened.problem);
    return out;
  }
  if (decoder_ == nullptr) {
    out.status = 404;
    out.problem = "thumbnails are not available";
    return out;
  }
  const http::FileVersion version = http::FileVersion::Of(opened.st);
  out.version = VersionOf(version.device, version.inode, version.size, version.modified_ns);
  out.modified_seconds = version.ModifiedSeconds();
  // A change of the file's inode, size or time gives another name, so an entry made from the old
  // contents is not found for the new ones.
  out.name = CacheName(CacheKey{file.StorageID, file.RelativePath, version.inode, version.size, version.modified_ns,
                                longest_edge, format});
  const int fd = opened.fd.get();
  out.answer = cache_->Get(out.name, [&] {
    MadeThumbnail made;
    made.outcome = decoder_->MakeThumbnail(fd, file.FileType, longest_edge, format);
    // Made from bytes that changed meanwhile: not what the name promises.
    const std::optional<http::FileVersion> now = http::FileVersion::Current(fd);
    made.cacheable = now && *now == version;
    return made;
  });
  if (observer_ != nullptr) observer_->CacheLookedUp(out.answer.hit);
  // Unsupported and unreadable files leave the row alone here; a worker failure is recorded,
  // whichever size or format set it off.
  if (out.answer.status == DecodeStatus::kWorkerFailed) {
    if (observer_ != nullptr) observer_->WorkerFailed(KindOfWorkerFailure(out.answer.reason));
    // Marked failed for this version: the facts are not read again until the file changes.
    MediaRow row;
    row.file_id = file.base.ID;
    row.status = std::string(kFailed);
    row.reason = out.answer.reason;
    row.version = out.version;
    row.size = static_cast<std::int64_t>(version.size);
    // Cut to whole microseconds: 123456789 ns becomes 123456000.
    row.modified_at = time::Time::LocalFromUnix(opened.st.st_mtim.tv_sec,
                                                static_cast<std::int32_t>(opened.st.st_mtim.tv_nsec / 1000 * 1000));
    row.device = version.device;
    row.inode = version.inode;
    if (const error::Error failed = StoreMediaRow(pool_, row))
      log::Standard().Print("media facts of file " + std::to_string(file.base.ID) + ": " +
                            std::string(failed.Message()));
  }
  return out;
}

void MediaHandlers::GetThumbnail(http::ResponseWriter& w, http::Request& r) const {
  const int longest_edge = ThumbnailSize(r.raw_query);
  if (cache_ == nullptr) errors::RaiseStatus(404, "thumbnails are not configured");
  const files::File file = LoadLive(id::RecordIDOrNotFound(r.Var("fileID")));
  const ThumbnailFormat format = FormatFor(r.Header("Accept"));
  // A thumbnail made already is found where the raw route would open the file; only making one leaves the loop.
  Produced produced;
  {
    RecordFile opened = OpenRecordFile(file, roots_);
    if (opened.status != 0) errors::RaiseStatus(opened.status, opened.problem);
    if (decoder_ == nullptr) errors::RaiseStatus(404, "thumbnails are not available");
    const http::FileVersion version = http::FileVersion::Of(opened.st);
    // Must be built from the same fields as the name in Produce, or thumbnails stored there would
    // not be found here.
    produced.name = CacheName(CacheKey{file.StorageID, file.RelativePath, version.inode, version.size,
                                       version.modified_ns, longest_edge, format});
    produced.answer.fd = cache_->Find(produced.name, &produced.answer.size);
    if (produced.answer.fd.get() >= 0) {
      produced.answer.hit = true;
      produced.version = VersionOf(version.device, version.inode, version.size, version.modified_ns);
      produced.modified_seconds = version.ModifiedSeconds();
      // Hits are counted here and misses in Produce, so a request is counted once.
      if (observer_ != nullptr) observer_->CacheLookedUp(true);
    }
  }
  // Produce opens the file again, so the version, name and time sent with the image belong to the
  // file it was made from, even if it changed since the look above. It may also find a thumbnail
  // that another request has made meanwhile.
  if (!produced.answer.hit)
    produced = blocking_.Run([this, file, longest_edge, format] { return Produce(file, longest_edge, format); });
  if (produced.status != 0) errors::RaiseStatus(produced.status, produced.problem);
  const CacheAnswer& answer = produced.answer;
  switch (answer.status) {
    case DecodeStatus::kDone:
      break;
    case DecodeStatus::kUnsupported:
    case DecodeStatus::kUnreadable:
      errors::RaiseStatus(404, "no thumbnail: " + answer.reason);
    case DecodeStatus::kWorkerFailed:
      errors::RaiseStatus(422, "no thumbnail: " + answer.reason);
  }
  const std::optional<std::string_view> asked_version = Parameter(r.raw_query, "v");
  w.Header().set("Content-Type", format == ThumbnailFormat::kWebp ? "image/webp" : "image/jpeg");
  // One URL gives WebP or JPEG depending on Accept, so a cache must keep the two apart.
  w.Header().set("Vary", "Accept");
  // Without `v`, or with that of an earlier version, the browser must ask again, and the ETag lets
  // it keep its copy if nothing changed.
  w.Header().set("Cache-Control",
                 asked_version && *asked_version == produced.version ? kImmutable : std::string_view("no-cache"));
  w.Header().set("X-Content-Type-Options", "nosniff");
  // The name hashes everything the bytes depend on (Accept included): a tag as strong as the bytes.
  const auto dot = produced.name.find('.');
  w.Header().set("ETag", "\"" + produced.name.substr(0, dot) + "\"");
  http::ServeContent(w, r, produced.name, answer.fd.get(), answer.size, produced.modified_seconds);
}

void MediaHandlers::WarmStorage(http::ResponseWriter& w, http::Request& r) const {
  const std::uint64_t storage_id = id::RecordIDOrNotFound(r.Var("storageID"));
  files::Storage storage;
  HandleError(errors::ErrDatabase, db_.First(storage, orm::WhereID(storage_id)));
  RequireThumbnails();
  {
    const std::lock_guard lock(warm_mutex_);
    if (stopping_) errors::RaiseStatus(503, "the service is stopping");
    // Claims the storage, so that a second request gets 409 until Warm erases the ID at its end.
    if (!warming_.insert(storage_id).second)
      errors::RaiseStatus(409, "thumbnails of storage " + std::to_string(storage_id) + " are being made");
    if (const auto last = warms_.find(storage_id); last != warms_.end()) {
      // Ended, since the storage was not warming: joining it takes no time.
      last->second.join();
      // Must go before the emplace: with the key still there the new thread would not be stored,
      // and destroying it unjoined ends the process.
      warms_.erase(last);
    }
    warms_.emplace(storage_id, std::thread([this, storage_id] { Warm(storage_id); }));
  }
  struct Started {
    std::uint64_t StorageID = 0;
    std::vector<int> Sizes;
    std::string Status;
    static constexpr auto Describe() {
      using record::Field;
      return record::Fields(Field("StorageID", &Started::StorageID), Field("Sizes", &Started::Sizes),
                            Field("Status", &Started::Status));
    }
  };
  // Sent without waiting for the warm, whose result goes to the log and the observer alone.
  w.WriteHeader(202);
  repository::JSONResp(w, Started{storage_id, {kWarmSizes.begin(), kWarmSizes.end()}, "started"}, indent_);
}

void MediaHandlers::Warm(std::uint64_t storage_id) const {
  io::NameThisThread("thumbnail-warm");
  WarmFigures figures;
  std::uint64_t records = 0;
  std::vector<files::File> found;
  const error::Error listed = db_.Find(found, orm::Condition{"storage_id = ? AND file_type IN (?, ?)",
                                                             {sql::Value(storage_id), sql::Value(files::filetype_image),
                                                              sql::Value(files::filetype_video)}});
  if (!found.empty()) {
    if (const error::Error failed = db_.Preload(found, "Storage"); failed && !listed) {
      log::Standard().Print("thumbnail warm of storage " + std::to_string(storage_id) + ": " +
                            std::string(failed.Message()));
      found.clear();
    }
  }
  // A listing error does not end the pass: records that came with it are still warmed.
  if (listed)
    log::Standard().Print("thumbnail warm of storage " + std::to_string(storage_id) + ": " +
                          std::string(listed.Message()));
  for (const files::File& file : found) {
    // Looked at between records, so a stop waits for all sizes of the current one.
    if (stopping_) break;
    ++records;
    for (const int size : kWarmSizes) {
      const Produced produced = Produce(file, size, ThumbnailFormat::kWebp);
      if (produced.status != 0 || produced.answer.status != DecodeStatus::kDone) {
        ++figures.failed;
      } else if (produced.answer.hit) {
        ++figures.cached;
      } else {
        ++figures.made;
      }
    }
  }
  if (observer_ != nullptr) observer_->Warmed(figures.made, figures.cached);
  log::Standard().Print("thumbnail warm of storage " + std::to_string(storage_id) + ": " + std::to_string(records) +
                        " records, made " + std::to_string(figures.made) + ", cached " +
                        std::to_string(figures.cached) + ", failed " + std::to_string(figures.failed) +
                        (stopping_ ? ", stopped" : ""));
  // Stays last: once the ID is gone and the lock released, WarmStorage may join this thread while
  // holding warm_mutex_, so taking the lock again after this would deadlock.
  const std::lock_guard lock(warm_mutex_);
  warming_.erase(storage_id);
}

}  // namespace velk::media
