/*
 * Sets up the account stores and routes, and runs password hashing away from the event loops.
 * RegisterRoutes binds each path to a handler that first calls RequireEnabled and then picks the
 * operation by method. Hashing jobs go to a small pool whose threads lower their own priority on
 * their first job. The route handlers capture `this`, so the Accounts object must outlive both
 * routers.
 */
#include "accounts/accounts.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <utility>

#include "accounts/password_hash.hpp"
#include "module/errors/errors.hpp"
#include "module/route/chain_route.hpp"

namespace velk::accounts {

namespace {

// Two threads take a flood of logins without touching the event loops; further logins wait for room.
constexpr std::size_t kHashingThreads = 2;
// Jobs that may wait for one of the hashing threads.
constexpr std::size_t kHashingQueue = 256;

}  // namespace

// Call this inside the job handed to the hashing pool, not before it: on an event loop it would
// slow that loop for good. The thread_local static makes the system call once per thread, and a
// refusal just leaves the priority as it was.
void RunsBehindTheEventLoops() {
  // Nice applies per thread on Linux: on a busy machine a hash waits for the loops, not the other way round.
  static thread_local const bool lowered = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
  (void)lowered;
}

// sessions_ reads the member options_, not the moved-from parameter. That works because options_
// is declared before sessions_ in the class; swapping the declarations would read an unset value.
Accounts::Accounts(sql::Pool& pool, Options options)
    : pool_(pool),
      options_(std::move(options)),
      users_(pool),
      sessions_(pool, options_.session_idle),
      throttle_(pool),
      shares_(pool),
      hashing_(std::make_unique<io::BlockingPool>(kHashingThreads, kHashingQueue)) {}

std::string Accounts::Hash(const std::string& password) const {
  // The caller waits for the result, while the work itself runs on a pool thread with its own copy
  // of the password.
  auto hash = hashing_->Run([password] {
    RunsBehindTheEventLoops();
    return HashPassword(password);
  });
  // An empty result means the hash could not get its memory, a passing condition, hence 503 and
  // not 400.
  if (!hash) errors::RaiseStatus(503, "the password could not be hashed (out of memory)");
  return std::move(*hash);
}

void Accounts::RequireEnabled() const {
  // AccessStep lets everything through while accounts are off, so the handlers themselves must
  // turn requests away.
  if (!options_.enabled) errors::RaiseStatus(404, "accounts are off (VELK_AUTH is not \"users\")");
}

void Accounts::RegisterRoutes(module::Config& config, mux::Router& root, std::string page) {
  // indent_ and page_path_ are written here without a lock, so this must finish before requests
  // are served.
  indent_ = config.Debug;
  page_path_ = std::move(page);
  mux::Router& m = *config.Router;
  // The method list must match the branches in sessionRoute, where whatever is not POST or GET
  // logs out.
  route::ChainRoute(m, config.BasePath, "/session", std::vector<std::string>{"POST", "GET", "DELETE"},
                    [this](http::ResponseWriter& w, http::Request& r) { sessionRoute(w, r); }, {});
  route::ChainRoute(m, config.BasePath, "/users", std::vector<std::string>{"GET", "POST"},
                    [this](http::ResponseWriter& w, http::Request& r) { usersIndex(w, r); }, {});
  route::ChainRoute(m, config.BasePath, "/users/{userID}", std::vector<std::string>{"GET", "PATCH", "DELETE"},
                    [this](http::ResponseWriter& w, http::Request& r) { usersSingle(w, r); }, {});
  route::ChainRoute(m, config.BasePath, "/shares", std::vector<std::string>{"GET", "POST"},
                    [this](http::ResponseWriter& w, http::Request& r) { sharesIndex(w, r); }, {});
  route::ChainRoute(m, config.BasePath, "/shares/{shareID}", std::vector<std::string>{"DELETE"},
                    [this](http::ResponseWriter& w, http::Request& r) { sharesSingle(w, r); }, {});
  // Sits on the root router without the base path; being outside "/api/", it counts as public in
  // IsPublic and opens without a session.
  route::ChainRoute(root, "", "/s/{token}", std::vector<std::string>{"GET"},
                    [this](http::ResponseWriter& w, http::Request& r) { sharePage(w, r); }, {});
}

void Accounts::sessionRoute(http::ResponseWriter& w, http::Request& r) const {
  RequireEnabled();
  if (r.method == "POST") return Login(w, r);
  if (r.method == "GET") return WhoAmI(w, r);
  Logout(w, r);
}

void Accounts::usersIndex(http::ResponseWriter& w, http::Request& r) const {
  RequireEnabled();
  if (r.method == "GET") return ListUsers(w, r);
  AddUser(w, r);
}

void Accounts::usersSingle(http::ResponseWriter& w, http::Request& r) const {
  RequireEnabled();
  if (r.method == "GET") return GetUser(w, r);
  if (r.method == "PATCH") return PatchUser(w, r);
  RemoveUser(w, r);
}

}  // namespace velk::accounts
