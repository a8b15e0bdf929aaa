/*
 * Builds the parts of the media feature from its options and puts their handlers on the router.
 * The options decide what exists: the thumbnail cache needs a cache directory and the gatherer
 * needs a decoder, and the later steps skip whichever is null. Migrate prepares the table and the
 * cache, Start sets the gatherer going, and RecordsChanged feeds it IDs.
 */
#include "media/module.hpp"

#include <string_view>

#include "files/access_scope.hpp"
#include "module/auth/bearer_auth.hpp"
#include "module/route/chain_route.hpp"
#include "platform/io/event_loops.hpp"

namespace velk::media {

// Leaves one core for other work but never goes below one thread: 8 cores give 7, 1 gives 1.
std::size_t DefaultGatherThreads() {
  const std::size_t cores = io::EventLoops::UsableCores();
  return cores > 1 ? cores - 1 : 1;
}

MediaModule::MediaModule(orm::DB& db, sql::Pool& pool, MediaOptions options)
    : db_(db), pool_(pool), options_(std::move(options)), listing_(pool) {
  if (options_.cache_dir)
    cache_ = std::make_unique<ThumbnailCache>(*options_.cache_dir, options_.cache_max_bytes, options_.observer);
  // Comes after the cache because the handlers receive its plain pointer, which is null when no
  // directory is set.
  handlers_ = std::make_unique<MediaHandlers>(db_, pool_, options_.roots, cache_.get(), options_.decoder,
                                              options_.observer, true);
  if (options_.decoder != nullptr)
    gatherer_ = std::make_unique<Gatherer>(pool_, options_.roots, *options_.decoder, options_.observer,
                                           options_.gather_threads);
}

error::Result<void> MediaModule::Migrate() {
  if (const error::Error failed = MigrateMediaTable(pool_)) return failed;
  if (cache_ != nullptr) {
    if (const error::Error failed = cache_->Open())
      return error::Error("thumbnail cache: " + std::string(failed.Message()));
  }
  return {};
}

void MediaModule::Start() {
  if (gatherer_ != nullptr) gatherer_->Start();
}

// Without a gatherer the IDs are dropped here.
void MediaModule::RecordsChanged(const std::vector<std::uint64_t>& ids) {
  if (gatherer_ != nullptr) gatherer_->Enqueue(ids);
}

void RegisterModule(module::Config& config, std::optional<std::string> api_token, MediaModule& media,
                    sql::Pool* scope_pool) {
  const auth::BearerAuth auth(std::move(api_token));
  mux::Router& m = *config.Router;
  // The routes keep this plain pointer, so `media` must outlive the router that holds them.
  MediaHandlers* owner = &media.Handlers();
  auto add = [&](std::string_view path, auto handler, const auto& methods) {
    // Before the handler, so that what a caller may not see is missing for it, as on the files routes.
    std::vector<http::Middleware> mids = {files::RequireScope(scope_pool)};
    std::vector<std::string> guarded = route::MethodNames(methods, true);
    // Token checks cover just the guarded methods; a route that has none gets no such middleware.
    if (!guarded.empty()) mids.push_back(auth.RequireFor(std::move(guarded)));
    route::ChainRoute(
        m, config.BasePath, path, route::MethodNames(methods),
        [owner, handler](http::ResponseWriter& w, http::Request& r) { (owner->*handler)(w, r); }, std::move(mids));
  };
  add("/files/{fileID}/media", &MediaHandlers::filesMedia, MediaHandlers::kFilesMediaMethods);
  add("/files/{fileID}/thumbnail", &MediaHandlers::filesThumbnail, MediaHandlers::kFilesThumbnailMethods);
  add("/storages/{storageID}/thumbnails", &MediaHandlers::storagesThumbnails,
      MediaHandlers::kStoragesThumbnailsMethods);
}

}  // namespace velk::media
