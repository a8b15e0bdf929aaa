// Start-up: reads the settings, opens the database, wires the service and serves it on :3000.

#include "app/database.hpp"
#include "app/service.hpp"
#include "app/settings.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/errors.hpp"

#include <sys/resource.h>

#include <csignal>
#include <malloc.h>
#include <cstdlib>
#include <string>

int main() {
  using namespace velk;
  // A client that goes away mid-reply must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A listing builds replies of hundreds of KiB on every request: served from mmap and trimmed back each time,
  // their pages were faulted in, zeroed and returned again on every request. Keeping them in the heap reuses them.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Each connection holds a descriptor and little else: allow as many as the hard limit does, as servers do.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Every connection thread would otherwise get a heap of its own, up to eight per core, each keeping what it
  // freed: over a long run with many connections the process kept growing. Two stay flat (bench/soak.sh);
  // MALLOC_ARENA_MAX still decides when set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);

  auto read = app::ReadSettings([](const char* name) { return std::getenv(name); });
  if (auto* problem = std::get_if<std::string>(&read)) {
    log::Standard().Print(*problem);
    return 1;
  }
  const auto& settings = std::get<app::Settings>(read);

  auto database = app::OpenDatabase(settings);
  if (!database) return 1;

  if (!settings.api_token)
    log::Standard().Print("VELK_API_TOKEN is not set: the API is not protected and admits every request");

  Error registration;
  app::Service service(settings, &database->Mapper(), registration);
  if (registration) {
    log::Standard().Print("schema migration failed, not serving: " + std::string(registration.Message()));
    orm::FlushErrorLog();
    return 1;
  }

  http::Server server([&service](http::ResponseWriter& w, http::Request& r) { service.ServeHTTP(w, r); });
  const std::string address = ":3000";
  log::FrontDoor().Raw("listening on " + address);
  std::string failure = server.Listen(address);
  if (failure.empty()) failure = server.Serve();
  log::FrontDoor().Raw(failure);
  return 1;
}
