/*
 * Decides what each kind of credential may do, from the method and path alone, with no database or
 * shared state. Decide lets public requests through first, then settles anonymous, share and token
 * callers, and last applies the header check and the viewer's limits to sessions. The order
 * matters: each later step counts on the earlier ones having returned.
 */
#include "accounts/policy.hpp"

#include <array>

namespace velk::accounts {

namespace {

constexpr std::string_view kApi = "/api/v1";

// substr stops at the end of the text, so a text shorter than the prefix just compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Consumes a canonical-looking decimal segment; the route decides whether it is a valid ID.
bool TakeNumber(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // At least one digit is required, so "/files//media" is no share route.
  if (n == 0) return false;
  rest.remove_prefix(n);
  return true;
}

// "/api/v1/users", "/api/v1/users/…": the name alone or followed by "/".
bool IsUnder(std::string_view path, std::string_view collection) {
  if (!StartsWith(path, kApi)) return false;
  std::string_view rest = path.substr(kApi.size());
  if (!StartsWith(rest, collection)) return false;
  rest.remove_prefix(collection.size());
  // The check for "/" keeps a longer name out: "/users/7" is under "/users", "/usersettings" is
  // not.
  return rest.empty() || rest.front() == '/';
}

}  // namespace

bool IsSafeMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool IsShareRoute(std::string_view path) {
  if (!StartsWith(path, kApi)) return false;
  std::string_view rest = path.substr(kApi.size());
  if (rest == "/files") return true;
  if (StartsWith(rest, "/files/")) {
    // 7 is the length of "/files/". From "/files/12/media" this leaves "12/media", and TakeNumber
    // then leaves "/media", which must match a known ending exactly; "/files/12x" leaves "x" and
    // fails.
    rest.remove_prefix(7);
    if (!TakeNumber(rest)) return false;
    return rest.empty() || rest == "/file" || rest == "/thumbnail" || rest == "/media";
  }
  if (StartsWith(rest, "/storages/")) {
    // 10 is the length of "/storages/".
    rest.remove_prefix(10);
    return TakeNumber(rest) && rest == "/folders";
  }
  return false;
}

bool IsPublic(std::string_view method, std::string_view path) {
  if (path != "/api" && !StartsWith(path, "/api/")) return true;
  if (path == "/api/v1/health") return true;
  // GET is left out, since asking who one is needs a credential.
  if (path == "/api/v1/session") return method == "POST" || method == "DELETE";
  return false;
}

Verdict Decide(Credential credential, bool by_cookie, std::string_view method, std::string_view path,
               bool csrf_header) {
  if (IsPublic(method, path)) {
    // Logging out with the cookie is a write made with it.
    if (by_cookie && !IsSafeMethod(method) && !csrf_header && method == "DELETE") return Verdict::kNoCsrfHeader;
    return Verdict::kPass;
  }
  switch (credential) {
    case Credential::kNone:
      return Verdict::kUnauthorized;
    case Credential::kShare:
      // Repeats the condition under which the access step picks a share, so the rule holds here
      // whatever the caller checked.
      return IsSafeMethod(method) && IsShareRoute(path) ? Verdict::kPass : Verdict::kUnauthorized;
    case Credential::kToken:
      // Passes before the header check: a browser does not attach a bearer token by itself as it
      // does a cookie.
      return Verdict::kPass;
    case Credential::kAdminSession:
    case Credential::kViewerSession:
      break;
  }
  const bool safe = IsSafeMethod(method);
  // Comes before the role checks, so a viewer's write without the header is told about the header
  // first.
  if (!safe && by_cookie && !csrf_header) return Verdict::kNoCsrfHeader;
  if (credential == Credential::kAdminSession) return Verdict::kPass;
  // A viewer reads the catalogue and who it is, nothing else.
  for (const std::string_view admin_only : std::array<std::string_view, 4>{"/users", "/shares", "/metrics", "/mock"})
    if (IsUnder(path, admin_only)) return Verdict::kForbidden;
  // Writes by a viewer end here as forbidden; the loop above is needed for reads, which would
  // otherwise pass.
  return safe ? Verdict::kPass : Verdict::kForbidden;
}

}  // namespace velk::accounts
