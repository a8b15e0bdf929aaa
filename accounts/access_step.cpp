/*
 * Settles who a request acts for before any handler runs. The credential comes from the
 * Authorization header, else from a share link on a read of a share route, else from the session
 * cookie, and a bad token or dead link is refused without trying the next. Decide in the policy
 * turns that credential into a verdict, and the resulting access::Access is attached to the
 * request for the handlers behind this step.
 */
#include <optional>
#include <string>
#include <string_view>

#include "accounts/accounts.hpp"
#include "accounts/cookie.hpp"
#include "accounts/policy.hpp"
#include "module/access/access.hpp"
#include "module/auth/bearer_auth.hpp"
#include "module/errors/errors.hpp"

namespace velk::accounts {

namespace {

// The value of "share=" in a still-encoded query; tokens need no decoding, so an encoded one is no token.
std::optional<std::string_view> ShareParameter(std::string_view query) {
  // Pairs are cut at '&' and the first "share=" wins: "a=1&share=abc" drops "a=1&", then yields
  // "abc". A bare "share=" yields an empty view, not nullopt, so it is still looked up as a link.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 6) == "share=") return pair.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

http::Middleware Accounts::AccessStep() const {
  // The closure keeps a plain `this`, so the Accounts object must outlive the middleware.
  return [this, bearer = auth::BearerAuth(options_.api_token)](http::ResponseWriter& w, http::Request& r,
                                                               http::HandlerRef next) {
    if (!options_.enabled) return next(w, r);
    access::Access caller;
    Credential credential = Credential::kNone;
    if (!r.Header("Authorization").empty()) {
      // A wrong token is refused, never read as no credential at all.
      if (!bearer.Enabled() || !bearer.Admits(r)) {
        // Set before raising, since control does not come back from RaiseStatus.
        w.Header().set("WWW-Authenticate", "Bearer");
        errors::RaiseStatus(401, std::string(auth::kUnauthorized));
      }
      credential = Credential::kToken;
      caller.admin = true;
    } else if (const auto share =
                   IsSafeMethod(r.method) && IsShareRoute(r.path) ? ShareParameter(r.raw_query) : std::nullopt) {
      // The link carries its own right, whoever follows it.
      auto found = shares_.Find(*share);
      // Two layers: a failed lookup is a database error, while a lookup that worked but found
      // nothing is a 404.
      if (!found) errors::HandleError(errors::ErrDatabase, found.error());
      if (!found.value()) errors::RaiseStatus(404, "share link not found: expired or revoked");
      credential = Credential::kShare;
      caller.share = *found.value();
    } else if (const auto token = CookieValue(r, kSessionCookie); token && !token->empty()) {
      auto found = sessions_.Find(*token);
      if (!found) errors::HandleError(errors::ErrDatabase, found.error());
      // A dead session is not refused here: the credential stays kNone, so public paths are still
      // served.
      if (const auto& user = found.value()) {
        caller.by_cookie = true;
        caller.user_id = user->user_id;
        caller.user_name = user->name;
        caller.admin = user->role == Role::kAdmin;
        // An admin's stored list is left out, so an admin session carries no storage limit.
        if (!caller.admin) caller.storages = user->storages;
        credential = caller.admin ? Credential::kAdminSession : Credential::kViewerSession;
      }
    }
    switch (Decide(credential, caller.by_cookie, r.method, r.path, r.Header("X-Requested-With") == "velk")) {
      case Verdict::kPass:
        break;
      case Verdict::kUnauthorized:
        errors::RaiseStatus(401, "authentication required");
      case Verdict::kForbidden:
        errors::RaiseStatus(403, "not allowed for this user");
      case Verdict::kNoCsrfHeader:
        errors::RaiseStatus(403, "a write with the session cookie needs the header \"X-Requested-With: velk\"");
    }
    // Anonymous requests get no Access at all; WhoAmI relies on that null.
    if (credential != Credential::kNone) access::Set(r, std::move(caller));
    next(w, r);
  };
}

}  // namespace velk::accounts
