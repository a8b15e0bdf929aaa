/*
 * Pins down who may call which route, as one table of requests and verdicts. GoogleTest runs the
 * single test body once per row, and the body hands the row's fields to Decide and compares the
 * verdict. Decide gets plain values, so no server, session or cookie has to exist. The rows are
 * grouped by credential, and many sit next to a near miss, such as a longer route name or a
 * missing header, so that a rule that became too wide or too narrow shows up as one named failure.
 */
#include "accounts/policy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk::accounts {
namespace {

// One row: everything Decide is told about a request, and the verdict it must give. The rows fill
// it by position, so a new field in the middle shifts every value after it.
struct PolicyCase {
  // Used in test names, where GoogleTest allows letters, digits and underscores and needs each
  // name to be unique.
  std::string name;
  Credential credential;
  // Whether the credential came in a cookie, which a browser sends by itself. That is what makes
  // the extra header necessary for writes; in the table it is true for both kinds of session and
  // false for no credential, the token and a share.
  bool by_cookie;
  // Passed on as written: the row with "post" in lower case must still count as a write and ask
  // for the header.
  std::string method;
  std::string path;
  // Whether the request carried the CSRF header. A page on another site cannot add a custom header
  // to a cross-site request without the server's consent, so its presence tells the front end's
  // own calls apart.
  bool csrf_header;
  Verdict expected;
};

// GoogleTest prints a failing parameter with this operator, found because it shares the namespace
// of PolicyCase. Without it the message would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const PolicyCase& c) { return out << c.name; }

// Needs no set-up or state, since each row is complete in itself.
class Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, DecidesAsTheTableSays) {
  const PolicyCase& c = GetParam();
  // The arguments keep the order of the fields. Two of them are bool, so swapping those would
  // compile without complaint.
  EXPECT_EQ(Decide(c.credential, c.by_cookie, c.method, c.path, c.csrf_header), c.expected);
}

// Short names for the credentials keep a row on one line.
constexpr auto N = Credential::kNone;
constexpr auto T = Credential::kToken;
constexpr auto A = Credential::kAdminSession;
constexpr auto V = Credential::kViewerSession;
constexpr auto S = Credential::kShare;
constexpr auto kPass = Verdict::kPass;
// The two refusals differ by who asks: no credential, or a share outside its routes, gets 401, as
// logging in could help; a viewer's session is known but lacks the right, so it gets 403.
constexpr auto k401 = Verdict::kUnauthorized;
constexpr auto k403 = Verdict::kForbidden;
// Separate from 403, because the same session succeeds once it sends the header.
constexpr auto kCsrf = Verdict::kNoCsrfHeader;

// Some rows show how the rules combine. Logging out is public, yet with a cookie and no header it
// gives kCsrf, so another site cannot log a user out. A viewer's POST with the header still gets
// 403, as the header grants no rights. Routes match by whole segments: "healthz" is not public,
// and "usersx" is not closed to viewers. Viewers may read what is not expressly closed, whereas a
// share is refused what is not expressly open, as "/api/v1/files/7/other" shows; a new route for
// admins therefore needs a viewer row here.
INSTANTIATE_TEST_SUITE_P(RoleRouteMethod, Policy,
                         ::testing::Values(
                             // Public without a credential: the front end, health, logging in and out.
                             PolicyCase{"front_end", N, false, "GET", "/index.html", false, kPass},
                             PolicyCase{"share_page", N, false, "GET", "/s/abc", false, kPass},
                             PolicyCase{"health", N, false, "GET", "/api/v1/health", false, kPass},
                             PolicyCase{"login", N, false, "POST", "/api/v1/session", false, kPass},
                             PolicyCase{"logout_without_cookie", N, false, "DELETE", "/api/v1/session", false, kPass},
                             PolicyCase{"logout_cookie_no_header", V, true, "DELETE", "/api/v1/session", false, kCsrf},
                             PolicyCase{"logout_cookie_header", V, true, "DELETE", "/api/v1/session", true, kPass},
                             // Everything else under /api needs a credential, unknown routes too.
                             PolicyCase{"anon_listing", N, false, "GET", "/api/v1/files", false, k401},
                             PolicyCase{"anon_whoami", N, false, "GET", "/api/v1/session", false, k401},
                             PolicyCase{"anon_unknown", N, false, "GET", "/api/v1/nothing", false, k401},
                             PolicyCase{"anon_api_root", N, false, "GET", "/api", false, k401},
                             PolicyCase{"anon_health_lookalike", N, false, "GET", "/api/v1/healthz", false, k401},
                             PolicyCase{"anon_write", N, false, "POST", "/api/v1/files", false, k401},
                             // The token is the machine credential, with admin rights and no cookie.
                             PolicyCase{"token_write", T, false, "DELETE", "/api/v1/files/3", false, kPass},
                             PolicyCase{"token_users", T, false, "POST", "/api/v1/users", false, kPass},
                             PolicyCase{"token_metrics", T, false, "GET", "/api/v1/metrics", false, kPass},
                             // Admin sessions: everything, writes only with the header.
                             PolicyCase{"admin_read", A, true, "GET", "/api/v1/users", false, kPass},
                             PolicyCase{"admin_write_header", A, true, "POST", "/api/v1/storages", true, kPass},
                             PolicyCase{"admin_write_no_header", A, true, "POST", "/api/v1/storages", false, kCsrf},
                             PolicyCase{"admin_patch_no_header", A, true, "PATCH", "/api/v1/users/2", false, kCsrf},
                             PolicyCase{"admin_lower_case_post", A, true, "post", "/api/v1/files", false, kCsrf},
                             // Viewers read the catalogue only.
                             PolicyCase{"viewer_listing", V, true, "GET", "/api/v1/files", false, kPass},
                             PolicyCase{"viewer_raw_head", V, true, "HEAD", "/api/v1/files/1/file", false, kPass},
                             PolicyCase{"viewer_folders", V, true, "GET", "/api/v1/storages/1/folders", false, kPass},
                             PolicyCase{"viewer_whoami", V, true, "GET", "/api/v1/session", false, kPass},
                             PolicyCase{"viewer_write", V, true, "POST", "/api/v1/files", true, k403},
                             PolicyCase{"viewer_scan", V, true, "POST", "/api/v1/storages/1/scan", true, k403},
                             PolicyCase{"viewer_users", V, true, "GET", "/api/v1/users", false, k403},
                             PolicyCase{"viewer_user", V, true, "GET", "/api/v1/users/1", false, k403},
                             PolicyCase{"viewer_shares", V, true, "GET", "/api/v1/shares", false, k403},
                             PolicyCase{"viewer_metrics", V, true, "GET", "/api/v1/metrics", false, k403},
                             PolicyCase{"viewer_seeding", V, true, "GET", "/api/v1/mock/files", false, k403},
                             PolicyCase{"viewer_usersx_is_not_users", V, true, "GET", "/api/v1/usersx", false, kPass},
                             // A share link opens reads of its routes and nothing else.
                             PolicyCase{"share_listing", S, false, "GET", "/api/v1/files", false, kPass},
                             PolicyCase{"share_record", S, false, "GET", "/api/v1/files/7", false, kPass},
                             PolicyCase{"share_raw", S, false, "HEAD", "/api/v1/files/7/file", false, kPass},
                             PolicyCase{"share_thumbnail", S, false, "GET", "/api/v1/files/7/thumbnail", false, kPass},
                             PolicyCase{"share_media", S, false, "GET", "/api/v1/files/7/media", false, kPass},
                             PolicyCase{"share_folders", S, false, "GET", "/api/v1/storages/2/folders", false, kPass},
                             PolicyCase{"share_write", S, false, "PATCH", "/api/v1/files/7", false, k401},
                             PolicyCase{"share_storages", S, false, "GET", "/api/v1/storages", false, k401},
                             PolicyCase{"share_storage", S, false, "GET", "/api/v1/storages/2", false, k401},
                             PolicyCase{"share_users", S, false, "GET", "/api/v1/users", false, k401},
                             PolicyCase{"share_shares", S, false, "GET", "/api/v1/shares", false, k401},
                             PolicyCase{"share_metrics", S, false, "GET", "/api/v1/metrics", false, k401},
                             PolicyCase{"share_other_file_route", S, false, "GET", "/api/v1/files/7/other", false,
                                        k401}),
                         testing::CaseName());

}  // namespace
}  // namespace velk::accounts
