#pragma once

#include <memory>
#include <string>

#include "accounts/login_throttle.hpp"
#include "accounts/options.hpp"
#include "accounts/session_store.hpp"
#include "accounts/share_store.hpp"
#include "accounts/user_store.hpp"
#include "module/config.hpp"
#include "platform/error/result.hpp"
#include "platform/http/handler.hpp"
#include "platform/io/blocking_pool.hpp"
#include "platform/mux/router.hpp"
#include "platform/sql/pool.hpp"

namespace velk::accounts {

/// Lowers the calling thread's priority, once: for the threads that hash passwords.
void RunsBehindTheEventLoops();

/// Users, sessions and the access step: who a request acts for, and whether it may go on.
class Accounts {
 public:
  /// Accounts on `pool`, which must outlive them.
  Accounts(sql::Pool& pool, Options options);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  /// Creates the missing tables.
  error::Result<void> Migrate() { return users_.Migrate(); }

  /// The front-door step: with accounts on, resolves the request's credential (bearer token, session cookie),
  /// answers 401/403 as the policy says, and sets the request's access::Access; with them off, passes everything.
  http::Middleware AccessStep() const;

  /// Registers "/session", "/users", "/users/{userID}", "/shares" and "/shares/{shareID}" on `config.Router`,
  /// and the share page "/s/{token}" on `root`, which serves `page` (the front end's index.html) for a live link.
  void RegisterRoutes(module::Config& config, mux::Router& root, std::string page);

  /// "/session": POST logs in, GET says who, DELETE logs out.
  void sessionRoute(http::ResponseWriter& w, http::Request& r) const;
  /// "/users": GET lists, POST adds.
  void usersIndex(http::ResponseWriter& w, http::Request& r) const;
  /// "/users/{userID}": GET, PATCH, DELETE.
  void usersSingle(http::ResponseWriter& w, http::Request& r) const;
  /// "/shares": GET lists, POST makes a link.
  void sharesIndex(http::ResponseWriter& w, http::Request& r) const;
  /// "/shares/{shareID}": DELETE revokes.
  void sharesSingle(http::ResponseWriter& w, http::Request& r) const;
  /// "/s/{token}": the front end's page for a live link, else 404 with a page that says so.
  void sharePage(http::ResponseWriter& w, http::Request& r) const;

 private:
  void Login(http::ResponseWriter& w, http::Request& r) const;
  void WhoAmI(http::ResponseWriter& w, http::Request& r) const;
  void Logout(http::ResponseWriter& w, http::Request& r) const;
  void ListUsers(http::ResponseWriter& w, http::Request& r) const;
  void AddUser(http::ResponseWriter& w, http::Request& r) const;
  void GetUser(http::ResponseWriter& w, http::Request& r) const;
  void PatchUser(http::ResponseWriter& w, http::Request& r) const;
  void RemoveUser(http::ResponseWriter& w, http::Request& r) const;
  // The user the path names; 404 when none.
  User LoadUser(const http::Request& r) const;
  // The hash of `password`, made on the hashing threads.
  std::string Hash(const std::string& password) const;
  // Raises 404 unless accounts are on.
  void RequireEnabled() const;
  // True when `table` has a live row `id`.
  bool IsLive(const char* table, std::uint64_t id) const;

  sql::Pool& pool_;
  Options options_;
  std::string page_path_;
  mutable UserStore users_;
  mutable SessionStore sessions_;
  mutable LoginThrottle throttle_;
  mutable ShareStore shares_;
  bool indent_ = false;
  // Hashing takes tens of milliseconds of a core: never on an event loop.
  std::unique_ptr<io::BlockingPool> hashing_;
};

}  // namespace velk::accounts
