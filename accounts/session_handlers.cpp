/*
 * Serves "/session": logging in, reporting the caller and logging out. Login checks the input,
 * asks the throttle, verifies the password on the hashing threads and only then starts a session
 * whose token leaves in a cookie. WhoAmI reads nothing from the database; it reports the Access
 * that the access step put on the request. Logout ends the session and clears the cookie.
 */
#include <string>
#include <vector>

#include "accounts/accounts.hpp"
#include "accounts/body.hpp"
#include "accounts/cookie.hpp"
#include "accounts/password_hash.hpp"
#include "accounts/user_name.hpp"
#include "module/access/access.hpp"
#include "module/errors/errors.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"

namespace velk::accounts {

namespace {

// One text for an unknown name and a wrong password, so the answer does not tell which names
// exist.
constexpr std::string_view kWrongLogin = "invalid name or password";

}  // namespace

void Accounts::Login(http::ResponseWriter& w, http::Request& r) const {
  const auto body = ReadObject(r.body);
  const auto name = TextField(body, "Name");
  const auto password = TextField(body, "Password");
  if (!name || !password) errors::RaiseStatus(400, "the body needs Name and Password");
  // Checked before any hashing, so an oversized password costs no hashing thread.
  if (password->size() > kMaxPasswordBytes) errors::RaiseStatus(400, "invalid Password: longer than 4096 bytes");
  if (const auto why = WhyNotUserName(*name)) errors::RaiseStatus(400, "invalid Name: " + *why);

  const std::string address = PeerAddress(r);
  // Counted under the name and the address, so neither many addresses on one name nor many names
  // from one address slips past. The name goes first because subjects.front() is what a success
  // clears.
  const std::vector<std::string> subjects = {"name:" + *name, "address:" + address};
  // Asked before the lookup and the hashing, so a waiting subject costs only this query, and even
  // the right password is refused until the wait is over.
  if (const auto wait = errors::CheckedDatabase(throttle_.Wait(subjects))) {
    w.Header().set("Retry-After", std::to_string(wait->count()));
    errors::RaiseStatus(429, "too many failed logins: try again later");
  }

  const std::optional<User> user = errors::CheckedDatabase(users_.FindByName(*name));
  // An unknown name is verified against a hash all the same, so that it takes the time a wrong password does.
  std::optional<std::string> hash;
  if (user) hash = user->password_hash;
  // The job gets its own copies. An empty hash marks an unknown name and selects DummyHash.
  const bool matches = hashing_->Run([hash, given = *password] {
    RunsBehindTheEventLoops();
    return VerifyPassword(given, hash ? *hash : DummyHash());
  });
  // The test for user comes first because a match against the dummy hash must not count as a
  // login.
  if (!user || !matches) {
    if (errors::CheckedDatabase(throttle_.Fail(subjects)))
      log::Standard().Print("login: " + std::to_string(kMostFailures) + " failures within 15 minutes for name \"" +
                            log::Escaped(*name) + "\" or address " + address + ": further attempts wait");
    errors::RaiseStatus(401, std::string(kWrongLogin));
  }
  // Only the name is cleared; failures from the address stay until they age out, so logging in to
  // one account does not reset the count for guesses at others.
  errors::CheckedDatabase(throttle_.Forget(subjects.front()));
  // A cookie the client brought is never promoted: its session, if any, ends, and a new token is handed out.
  if (const auto brought = CookieValue(r, kSessionCookie); brought && !brought->empty())
    errors::CheckedDatabase(sessions_.End(*brought));
  // The cookie is set only after the session has been stored.
  const std::string token = errors::CheckedDatabase(sessions_.Start(user->id));
  w.Header().set("Set-Cookie", SessionCookie(token, options_.session_idle,
                                             WantsSecureCookie(r, options_.cookie_secure, options_.trusted_proxies)));
  // Keeps the response with the token out of caches.
  w.Header().set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

void Accounts::WhoAmI(http::ResponseWriter& w, http::Request& r) const {
  const access::Access* caller = access::Of(r);
  // Null when no credential was resolved for the request.
  if (caller == nullptr) errors::RaiseStatus(401, "authentication required");
  repository::JSONStream stream(w, indent_);
  json::Writer& out = stream.Writer();
  out.BeginObject();
  out.Key("ID");
  // For the API token the access step fills in neither user_id nor user_name, so ID and Name show
  // the defaults of Access.
  out.Uint(caller->user_id);
  out.Key("Name");
  out.String(caller->user_name);
  out.Key("Role");
  out.String(caller->admin ? "admin" : "viewer");
  out.Key("Storages");
  // Same convention as StoragesField reads: null is no limit, while an empty array is a limit to
  // nothing.
  if (caller->storages) {
    out.BeginArray();
    for (const std::uint64_t id : *caller->storages) out.Uint(id);
    out.EndArray();
  } else {
    out.Null();
  }
  out.EndObject();
  stream.Finish();
}

// Needs no live session: with a missing or expired cookie it still clears the cookie and answers
// 204.
void Accounts::Logout(http::ResponseWriter& w, http::Request& r) const {
  if (const auto token = CookieValue(r, kSessionCookie); token && !token->empty())
    errors::CheckedDatabase(sessions_.End(*token));
  w.Header().set("Set-Cookie",
                 ClearedSessionCookie(WantsSecureCookie(r, options_.cookie_secure, options_.trusted_proxies)));
  w.WriteHeader(204);
}

}  // namespace velk::accounts
