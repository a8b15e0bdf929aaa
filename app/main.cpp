// Start-up: reads the settings, opens the database, wires the service and serves it on :3000 until a signal.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "app/database.hpp"
#include "app/service.hpp"
#include "app/settings.hpp"
#include "app/shutdown_signals.hpp"
#include "app/systemd_notify.hpp"
#include "app/user_command.hpp"
#include "media/worker/worker_main.hpp"
#include "media/worker_decoder.hpp"
#include "platform/http/server.hpp"
#include "platform/io/event_loops.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/errors.hpp"
#include "platform/proc/spawn.hpp"

int main(int argc, char** argv) {
  using namespace velk;
  // A decoder worker started by the service: before any setting, thread or log, none of which it may have. It
  // leaves without running the service's exit handlers.
  if (argc == 2 && std::string_view(argv[1]) == "media-worker") ::_exit(media::RunMediaWorker(proc::kJobSocketFd));
  if (argc >= 2 && std::string_view(argv[1]) == "user") {
    const app::CommandLineOutcome outcome = app::RunUserCommand(
        std::vector<std::string>(argv + 2, argv + argc), [](const char* name) { return std::getenv(name); },
        STDIN_FILENO);
    log::WriteWhole(STDOUT_FILENO, outcome.out);
    log::WriteWhole(STDERR_FILENO, outcome.err);
    return outcome.status;
  }
  if (auto outcome = app::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc))) {
    log::WriteWhole(STDOUT_FILENO, outcome->out);
    log::WriteWhole(STDERR_FILENO, outcome->err);
    return outcome->status;
  }
  // Before any thread starts, so that only the watcher ever sees them.
  app::ShutdownSignals::Block();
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
  // One heap per event loop, and a few for the blocking pool and the log writer: with fewer, the loops queue on the
  // heaps' locks on every request (the 10-file listing spent a fifth of its time there with two); glibc's own
  // default of eight per core only adds heaps that keep what they freed. MALLOC_ARENA_MAX still decides when set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
    mallopt(M_ARENA_MAX, static_cast<int>(io::EventLoops::UsableCores() + 4));

  const auto read = app::ReadSettings([](const char* name) { return std::getenv(name); });
  if (!read) {
    log::Standard().Print(read.error().Message());
    return 1;
  }
  const app::Settings& settings = read.value();

  auto opened = app::OpenDatabase(settings);  // logs why when it fails
  if (!opened) return 1;

  if (settings.auth_users)
    log::Standard().Print("VELK_AUTH=users: every API route but health needs a session or the API token");
  else if (!settings.api_token)
    log::Standard().Print("VELK_API_TOKEN is not set: the API is not protected and admits every request");

  app::Database& database = *opened.value();
  // Made before the service and gone after it: the facts gatherer and the thumbnail route hand their jobs to it.
  const std::unique_ptr<media::Decoder> decoder = media::MakeWorkerDecoder(settings.media_workers, nullptr);
  auto made = app::Service::Make(settings, &database.Mapper(), &database.Pool(), decoder.get());
  if (!made) {
    log::Standard().Print("schema migration failed, not serving: " + std::string(made.error().Message()));
    orm::FlushErrorLog();
    return 1;
  }
  app::Service& service = *made.value();

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  http::ServerOptions options = app::ServerOptionsFor(settings, files.rlim_cur);
  options.observer = &service.Metrics();
  http::Server server([&service](http::ResponseWriter& w, http::Request& r) { service.ServeHTTP(w, r); }, options);
  const std::string address = ":3000";
  log::FrontDoor().Raw("listening on " + address);
  if (const error::Result<void> listening = server.Listen(address); !listening) {
    log::FrontDoor().Raw(listening.error().Message());
    return 1;
  }

  std::optional<http::ShutdownResult> result;
  app::ShutdownSignals signals([&] {
    app::NotifyServiceManager("STOPPING=1");
    service.Health().MarkShuttingDown();
    // At the end of the grace a request waiting on the database is cut too: its connection is shut down.
    result = server.Shutdown(settings.shutdown_grace, [&database] { database.Pool().Cut(); });
  });
  app::NotifyServiceManager("READY=1");
  // Serving that ends without a signal fails too, with an empty line when it gives no reason.
  if (const error::Result<void> served = server.Serve(); !served || !signals.Signalled()) {
    log::FrontDoor().Raw(served.error().Message());
    return 1;
  }
  signals.WaitForShutdown();
  service.StopWatching();
  database.Pool().Close();
  log::Standard().Print("shutdown: " + std::to_string(result->finished) + " requests finished, " +
                        std::to_string(result->cut_off) + " cut off");
  return 0;
}
