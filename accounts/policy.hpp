#pragma once

#include <string_view>

namespace velk::accounts {

/// The kind of credential a request carries.
enum class Credential { kNone, kToken, kAdminSession, kViewerSession, kShare };

/// What the access step does with a request.
enum class Verdict {
  kPass,          ///< serve it
  kUnauthorized,  ///< 401: no (valid) credential
  kForbidden,     ///< 403: the credential may not do this
  kNoCsrfHeader,  ///< 403: a write with the session cookie but without "X-Requested-With: velk"
};

/// True for the methods that only read.
bool IsSafeMethod(std::string_view method);

/// True for the routes that accept `?share=`: the listing, a record, its raw bytes, thumbnail and media, and a
/// storage's folders. `path` is the decoded request path.
bool IsShareRoute(std::string_view path);

/// True for what is served without any credential: everything outside "/api/", health, and logging in and out.
bool IsPublic(std::string_view method, std::string_view path);

/// Who may do what with accounts on. `csrf_header` is whether "X-Requested-With: velk" came; it matters only for
/// a write made with the session cookie (`by_cookie`).
Verdict Decide(Credential credential, bool by_cookie, std::string_view method, std::string_view path, bool csrf_header);

}  // namespace velk::accounts
