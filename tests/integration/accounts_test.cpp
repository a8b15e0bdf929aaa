// Accounts with VELK_AUTH=users: sessions, roles, the users API, and the attacks on them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/password_hash.hpp"
#include "app/user_command.hpp"
#include "platform/log/log.hpp"
#include "tests/integration/service_fixture.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/case_name.hpp"

namespace velk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp hands this to the service as its API token and Bearer() sends it. Tests use it to act with
// full rights without logging in.
constexpr std::string_view kToken = "machine-token-0123456789";
constexpr std::string_view kAdminPassword = "admin pass phrase";
constexpr std::string_view kViewerPassword = "viewer pass phrase";
// Writes made with the session cookie need this header with this very value. Header strings here
// are raw lines that each end in CRLF, so they can be joined by plain concatenation.
constexpr std::string_view kCsrf = "X-Requested-With: velk\r\n";

std::string Bearer() { return "Authorization: Bearer " + std::string(kToken) + "\r\n"; }
std::string CookieHeader(std::string_view token) { return "Cookie: velk_session=" + std::string(token) + "\r\n"; }

// The token a Set-Cookie hands over, or empty.
std::string CookieToken(const Reply& reply) {
  const std::string set = reply.Header("Set-Cookie");
  const std::string prefix = "velk_session=";
  // Anything that does not begin with the cookie's name, a missing header included, gives an empty
  // token.
  if (set.rfind(prefix, 0) != 0) return {};
  // The prefix has 13 characters: in "velk_session=abc; Path=/" the semicolon is at 16, so 16 - 13
  // = 3 characters are taken, "abc". A logout's "velk_session=; Max-Age=0" gives an empty string.
  return set.substr(prefix.size(), set.find(';') - prefix.size());
}

// The values are pasted in without JSON escaping, so they must hold no quotes, backslashes or
// control characters.
std::string LoginBody(std::string_view name, std::string_view password) {
  return R"({"Name":")" + std::string(name) + R"(","Password":")" + std::string(password) + R"("})";
}

/// Storage 1 (granted to the viewer) and storage 2 (not), an admin "alice" and a viewer "bob" of storage 1.
class AccountsService : public ServiceFixture {
 protected:
  void SetUp() override {
    app::Settings settings;
    settings.auth_users = true;
    settings.api_token = std::string(kToken);
    Start(settings);
    // File 3 is the one record in storage 2; files 1 and 2 lie under a/ and file 4 under c/ in
    // storage 1. The tests address these IDs directly. The paths are rows only, no such files are
    // put on disk.
    Sql("INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES"
        "(1, NOW(), NOW(), '/data/one/'), (2, NOW(), NOW(), '/data/two/');"
        "INSERT INTO files (id, created_at, updated_at, storage_id, relative_path, file_type) VALUES"
        "(1, NOW(), NOW(), 1, 'a/x.txt', 0), (2, NOW(), NOW(), 1, 'a/b/y.txt', 0),"
        "(3, NOW(), NOW(), 2, 'secret.txt', 0), (4, NOW(), NOW(), 1, 'c/z.txt', 0)");
    // The order matters: alice becomes user 1 and bob user 2, the IDs used in later requests. The
    // API token makes them, as no user exists yet who could log in.
    ASSERT_EQ(AddUser("alice", kAdminPassword, "admin", "null").status, 201);
    ASSERT_EQ(AddUser("bob", kViewerPassword, "viewer", "[1]").status, 201);
  }

  // `storages` goes into the body as bare JSON: "null" grants all storages, "[]" none and "[1]"
  // just the first.
  Reply AddUser(std::string_view name, std::string_view password, std::string_view role, std::string_view storages) {
    return Send("POST", "/api/v1/users",
                R"({"Name":")" + std::string(name) + R"(","Password":")" + std::string(password) + R"(","Role":")" +
                    std::string(role) + R"(","Storages":)" + std::string(storages) + "}",
                Bearer());
  }

  // Sends no token or cookie of its own; `headers` is for tests that log in with an old cookie or
  // as if through a proxy.
  Reply Login(std::string_view name, std::string_view password, std::string_view headers = "") {
    return Send("POST", "/api/v1/session", LoginBody(name, password), headers);
  }

  // Logs in and returns the session token; fails the test when the login does.
  std::string SessionOf(std::string_view name, std::string_view password) {
    const Reply reply = Login(name, password);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
    // caller goes on with an empty token.
    EXPECT_EQ(reply.status, 204) << reply.body;
    const std::string token = CookieToken(reply);
    EXPECT_FALSE(token.empty()) << reply.Header("Set-Cookie");
    return token;
  }

  // Adds the cookie and nothing else. A test that writes has to pass kCsrf itself, which lets
  // others leave it out on purpose.
  Reply With(std::string_view token, std::string_view method, std::string_view target, std::string_view body = "",
             std::string_view headers = "") {
    return Send(method, target, body, CookieHeader(token) + std::string(headers));
  }
};

TEST_F(AccountsService, WithoutCredentialsOnlyHealthLoginAndTheFrontEndAnswer) {
  // The list includes a path that matches no route: it too gets 401 and not 404, so a caller
  // without credentials cannot find out which routes exist.
  for (const char* target : {"/api/v1/files", "/api/v1/files/1", "/api/v1/files/1/file", "/api/v1/storages",
                             "/api/v1/storages/1/folders", "/api/v1/users", "/api/v1/session", "/api/v1/metrics",
                             "/api/v1/test", "/api/v1/mock/files", "/api/v1/nothing-here"}) {
    const Reply reply = Send("GET", target);
    EXPECT_EQ(reply.status, 401) << target;
    EXPECT_EQ(reply.body, "{\"status\":\"authentication required\"}\n") << target;
  }
  EXPECT_EQ(Send("POST", "/api/v1/files", R"({"StorageID":1,"RelativePath":"n","FileType":0})").status, 401);
  EXPECT_EQ(Send("GET", "/api/v1/health").status, 200);
  // The front end is served as before (the test's directory has none of it: its 404, not a refusal).
  EXPECT_NE(Send("GET", "/index.html").status, 401);
  // A wrong token is refused, with the scheme named.
  const Reply wrong = Send("GET", "/api/v1/files", "", "Authorization: Bearer nope\r\n");
  // A wrong token is not treated like a missing one that might still pass somewhere: the reply
  // names the Bearer scheme, and the same request with the right token succeeds just below.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(Send("GET", "/api/v1/files", "", Bearer()).status, 200);
}

TEST_F(AccountsService, LoginSetsAStrictHttpOnlyCookieAndSaysWho) {
  const Reply login = Login("Alice", kAdminPassword);  // names ignore case
  ASSERT_EQ(login.status, 204) << login.body;
  const std::string cookie = login.Header("Set-Cookie");
  // MatchesRegex covers the whole value, so an extra attribute fails the test too. Max-Age is in
  // seconds, 2592000 / 86400 = 30 days. No Secure appears, since this request came over plain
  // HTTP.
  EXPECT_THAT(cookie, ::testing::MatchesRegex(
                          "velk_session=[A-Za-z0-9_-]{43}; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict"));
  const Reply who = With(CookieToken(login), "GET", "/api/v1/session");
  EXPECT_EQ(who.status, 200);
  // The reply shows the stored spelling, not the "Alice" typed at the login.
  EXPECT_THAT(who.body, HasSubstr("\"Name\": \"alice\""));
  EXPECT_THAT(who.body, HasSubstr("\"Role\": \"admin\""));
  // The token is kept only as its hash.
  EXPECT_THAT(Sql("SELECT HEX(token_hash), user_id FROM sessions"), Not(HasSubstr(CookieToken(login))));
}

TEST_F(AccountsService, SecureCookieBehindATrustedProxyOnly) {
  // The settings are handed over at Start, so a service with a trusted proxy needs a restart.
  StopService();
  app::Settings settings;
  settings.auth_users = true;
  // The address the test's own requests come from, which makes the service believe their
  // X-Forwarded-Proto header.
  settings.trusted_proxies = {"127.0.0.1"};
  Start(settings);
  // Without the token, the first user goes in as the command line puts it: straight into the table.
  Sql("INSERT INTO users (name, password_hash, role, storages, created_at, updated_at) VALUES ('carol', '" +
      accounts::HashPassword("carol pass").value() + "', 'viewer', NULL, NOW(), NOW())");
  EXPECT_THAT(Login("carol", "carol pass", "X-Forwarded-Proto: https\r\n").Header("Set-Cookie"), HasSubstr("; Secure"));
  // The same trusted sender says http, so the header's value decides and not merely its presence.
  EXPECT_THAT(Login("carol", "carol pass", "X-Forwarded-Proto: http\r\n").Header("Set-Cookie"),
              Not(HasSubstr("Secure")));
}

TEST_F(AccountsService, WrongNameAndWrongPasswordGetTheSameReply) {
  const Reply wrong_password = Login("alice", "not it");
  const Reply wrong_name = Login("nobody", "not it");
  EXPECT_EQ(wrong_password.status, 401);
  EXPECT_EQ(wrong_name.status, 401);
  // The same status and body for both, so the reply does not reveal which names exist. Two
  // failures stay below the five that start the throttling.
  EXPECT_EQ(wrong_password.body, wrong_name.body);
  EXPECT_EQ(wrong_password.Header("Set-Cookie"), "");
}

// One request and the status it must get, made as one of three callers.
struct RoleCase {
  std::string name;
  std::string who;  // "admin", "viewer", "token"
  std::string method;
  std::string target;
  std::string body;
  int status;
};

std::ostream& operator<<(std::ostream& out, const RoleCase& c) { return out << c.name; }

class Roles : public AccountsService, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(Roles, EachRoleMayDoWhatItMay) {
  const RoleCase& c = GetParam();
  // Cookie callers get the header for writes from the start, so a 403 in the table comes from the
  // role and not from a missing header.
  std::string headers = std::string(kCsrf);
  // Replaces the headers instead of adding to them: a write with the API token must pass without
  // X-Requested-With.
  if (c.who == "token") headers = Bearer();
  if (c.who == "admin") headers += CookieHeader(SessionOf("alice", kAdminPassword));
  if (c.who == "viewer") headers += CookieHeader(SessionOf("bob", kViewerPassword));
  const Reply reply = Send(c.method, c.target, c.body, headers);
  EXPECT_EQ(reply.status, c.status) << reply.body;
}

// Two kinds of refusal are kept apart. A storage or file the viewer was not granted answers 404,
// as if absent, while a route or action closed to the role answers 403. SetUp runs anew for each
// row, so the deleting and creating rows do not affect the others.
INSTANTIATE_TEST_SUITE_P(
    RouteTable, Roles,
    ::testing::Values(RoleCase{"viewer_lists", "viewer", "GET", "/api/v1/files", "", 200},
                      RoleCase{"viewer_reads_granted_record", "viewer", "GET", "/api/v1/files/1", "", 200},
                      RoleCase{"viewer_folders_of_granted", "viewer", "GET", "/api/v1/storages/1/folders", "", 200},
                      RoleCase{"viewer_reads_granted_storage", "viewer", "GET", "/api/v1/storages/1", "", 200},
                      RoleCase{"viewer_other_storage_missing", "viewer", "GET", "/api/v1/storages/2", "", 404},
                      RoleCase{"viewer_other_folders_missing", "viewer", "GET", "/api/v1/storages/2/folders", "", 404},
                      RoleCase{"viewer_other_raw_missing", "viewer", "GET", "/api/v1/files/3/file", "", 404},
                      RoleCase{"viewer_creates", "viewer", "POST", "/api/v1/files",
                               R"({"StorageID":1,"RelativePath":"n","FileType":0})", 403},
                      RoleCase{"viewer_deletes", "viewer", "DELETE", "/api/v1/files/1", "", 403},
                      RoleCase{"viewer_users", "viewer", "GET", "/api/v1/users", "", 403},
                      RoleCase{"viewer_metrics", "viewer", "GET", "/api/v1/metrics", "", 403},
                      RoleCase{"viewer_seeds", "viewer", "GET", "/api/v1/mock/files", "", 403},
                      RoleCase{"admin_creates", "admin", "POST", "/api/v1/files",
                               R"({"StorageID":2,"RelativePath":"n","FileType":0})", 201},
                      RoleCase{"admin_reads_any", "admin", "GET", "/api/v1/files/3", "", 200},
                      RoleCase{"admin_users", "admin", "GET", "/api/v1/users", "", 200},
                      RoleCase{"admin_metrics", "admin", "GET", "/api/v1/metrics", "", 200},
                      RoleCase{"admin_deletes", "admin", "DELETE", "/api/v1/files/4", "", 204},
                      RoleCase{"token_creates", "token", "POST", "/api/v1/files",
                               R"({"StorageID":1,"RelativePath":"m","FileType":0})", 201},
                      RoleCase{"token_metrics", "token", "GET", "/api/v1/metrics", "", 200}),
    CaseName());

TEST_F(AccountsService, AViewerSeesOnlyItsStoragesAndGuessedIDsAreMissing) {
  const std::string bob = SessionOf("bob", kViewerPassword);
  const Reply listing = With(bob, "GET", "/api/v1/files");
  ASSERT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr("a/x.txt"));
  EXPECT_THAT(listing.body, HasSubstr("c/z.txt"));
  EXPECT_THAT(listing.body, Not(HasSubstr("secret.txt")));
  // Asking for the other storage by number is no error: the filter and the viewer's grants combine
  // to an empty result with status 200.
  const Reply paged = With(bob, "GET", "/api/v1/files?storage=2");
  EXPECT_EQ(paged.status, 200);
  EXPECT_THAT(paged.body, Not(HasSubstr("secret")));
  const Reply storages = With(bob, "GET", "/api/v1/storages");
  EXPECT_THAT(storages.body, HasSubstr("/data/one/"));
  EXPECT_THAT(storages.body, Not(HasSubstr("/data/two/")));
  // A record of another storage answers as one that is not there, byte for byte.
  const Reply hidden = With(bob, "GET", "/api/v1/files/3");
  const Reply missing = With(bob, "GET", "/api/v1/files/999");
  EXPECT_EQ(hidden.status, 404);
  // Compares from the blank line after the headers to the end, since other headers may differ
  // between any two replies. Content-Length is checked by itself.
  EXPECT_EQ(hidden.raw.substr(hidden.raw.find("\r\n\r\n")), missing.raw.substr(missing.raw.find("\r\n\r\n")));
  EXPECT_EQ(hidden.Header("Content-Length"), missing.Header("Content-Length"));
  // A viewer granted nothing sees nothing.
  ASSERT_EQ(AddUser("dora", "dora pass", "viewer", "[]").status, 201);
  const Reply empty = With(SessionOf("dora", "dora pass"), "GET", "/api/v1/files");
  // An empty grant list must mean nothing at all; null is the value that stands for all storages.
  EXPECT_EQ(empty.body, "[]\n");
}

TEST_F(AccountsService, ACookieSetBeforeLoginIsNeverPromoted) {
  // Uses characters a real token may have, so it looks like a plausible cookie that the service
  // never handed out.
  const std::string planted = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const Reply login = Login("bob", kViewerPassword, CookieHeader(planted));
  ASSERT_EQ(login.status, 204);
  EXPECT_NE(CookieToken(login), planted);
  // The login that carried this value must not have turned it into a session.
  EXPECT_EQ(With(planted, "GET", "/api/v1/session").status, 401);
  EXPECT_EQ(With(CookieToken(login), "GET", "/api/v1/session").status, 200);
  // Logging in again with a live cookie ends that session and hands out a new one.
  const std::string first = CookieToken(login);
  // The credentials are right and the cookie is live, yet a login always hands out a fresh token;
  // the old one is refused straight afterwards.
  const Reply again = Login("bob", kViewerPassword, CookieHeader(first));
  EXPECT_NE(CookieToken(again), first);
  EXPECT_EQ(With(first, "GET", "/api/v1/session").status, 401);
}

TEST_F(AccountsService, ACookieStopsWorkingAfterLogoutPasswordChangeOrRemoval) {
  const std::string one = SessionOf("bob", kViewerPassword);
  const Reply out = With(one, "DELETE", "/api/v1/session", "", kCsrf);
  EXPECT_EQ(out.status, 204);
  // Empties the cookie, and Max-Age=0 makes a browser drop it at once.
  EXPECT_THAT(out.Header("Set-Cookie"), HasSubstr("velk_session=; Max-Age=0"));
  // Sends the old token again regardless of the cleared cookie: the session has to end on the
  // server, not just in the browser.
  EXPECT_EQ(With(one, "GET", "/api/v1/files").status, 401);

  const std::string two = SessionOf("bob", kViewerPassword);
  const std::string alice = SessionOf("alice", kAdminPassword);
  // Uses the session once before the password changes, so the 401 afterwards also covers a look-up
  // the service may have remembered.
  ASSERT_EQ(With(two, "GET", "/api/v1/files").status, 200);
  // User 2 is bob. Changing his password ends the sessions he already has, besides refusing the
  // old password at the next login.
  EXPECT_EQ(With(alice, "PATCH", "/api/v1/users/2", R"({"Password":"a new one"})", kCsrf).status, 200);
  EXPECT_EQ(With(two, "GET", "/api/v1/files").status, 401);
  EXPECT_EQ(Login("bob", kViewerPassword).status, 401);

  const std::string three = SessionOf("bob", "a new one");
  EXPECT_EQ(With(alice, "DELETE", "/api/v1/users/2", "", kCsrf).status, 204);
  // Removing the user ends the running session as well, and the next line shows that the password
  // no longer logs in.
  EXPECT_EQ(With(three, "GET", "/api/v1/files").status, 401);
  EXPECT_EQ(Login("bob", "a new one").status, 401);
}

TEST_F(AccountsService, AWriteWithTheCookieNeedsTheHeaderACrossSiteFormCannotSend) {
  const std::string alice = SessionOf("alice", kAdminPassword);
  const std::string form = R"({"StorageID":1,"RelativePath":"from-elsewhere","FileType":0})";
  // A browser form can send text/plain to another site without asking first, and the cookie could
  // go along. It cannot add a header of its own, which is why the service insists on one.
  const Reply cross_site =
      With(alice, "POST", "/api/v1/files", form, "Content-Type: text/plain\r\nOrigin: https://evil.example\r\n");
  EXPECT_EQ(cross_site.status, 403);
  EXPECT_THAT(cross_site.body, HasSubstr("X-Requested-With"));
  // Looks with the API token whether the refused write left a record behind.
  EXPECT_EQ(Send("GET", "/api/v1/files?path=from", "", Bearer()).body, "[]\n");
  // The header's presence is not enough, its value has to match.
  EXPECT_EQ(With(alice, "POST", "/api/v1/files", form, "X-Requested-With: other\r\n").status, 403);
  // The same cookie and body pass with the right header, so the refusals above were about the
  // header and not about the JSON.
  EXPECT_EQ(With(alice, "POST", "/api/v1/files", form, kCsrf).status, 201);
}

TEST_F(AccountsService, UsersAPIKeepsThePasswordWriteOnlyAndChecksItsInput) {
  // Set up before the first login, so the checks at the end cover each request of this test.
  CapturedLog log(log::Standard());
  const std::string alice = SessionOf("alice", kAdminPassword);
  const Reply listed = With(alice, "GET", "/api/v1/users");
  ASSERT_EQ(listed.status, 200);
  // bob's grant in the indented form the API prints; the numbers sit on lines of their own.
  EXPECT_THAT(listed.body, HasSubstr("\"Storages\": [\n   1\n  ]"));
  // The replies are made from left to right as the list is built: the listing, one user, a change
  // of role and a creation. The word "secret" stands in erin's password, so an echo of it would be
  // found.
  for (const Reply& reply : {listed, With(alice, "GET", "/api/v1/users/1"),
                             With(alice, "PATCH", "/api/v1/users/2", R"({"Role":"admin"})", kCsrf),
                             AddUser("erin", "erin secret", "viewer", "null")}) {
    EXPECT_THAT(reply.body, Not(HasSubstr("Password")));
    EXPECT_THAT(reply.body, Not(HasSubstr("argon2")));
    EXPECT_THAT(reply.body, Not(HasSubstr("secret")));
  }
  EXPECT_EQ(AddUser("ALICE", "x", "viewer", "null").status, 409);  // taken, ignoring case
  EXPECT_EQ(With(alice, "GET", "/api/v1/users/99").status, 404);
  // 0 is answered as a user that does not exist, not as a malformed ID.
  EXPECT_EQ(With(alice, "GET", "/api/v1/users/0").status, 404);
  EXPECT_EQ(log.Text().find(std::string(kAdminPassword)), std::string::npos);
  EXPECT_EQ(log.Text().find("erin secret"), std::string::npos);
}

struct BadUserCase {
  std::string name;
  std::string body;
};

std::ostream& operator<<(std::ostream& out, const BadUserCase& c) { return out << c.name; }

// Each row is a creation body that must be refused as a whole.
class BadUsers : public AccountsService, public ::testing::WithParamInterface<BadUserCase> {};

TEST_P(BadUsers, AreRefusedWith400) {
  // Sent with the API token, which may create users, so a refusal can only come from the body.
  const Reply reply = Send("POST", "/api/v1/users", GetParam().body, Bearer());
  EXPECT_EQ(reply.status, 400) << reply.body;
  // alice and bob have IDs 1 and 2, so a user stored in spite of the 400 would be expected under
  // 3.
  EXPECT_EQ(Send("GET", "/api/v1/users/3", "", Bearer()).status, 404);
}

INSTANTIATE_TEST_SUITE_P(
    Input, BadUsers,
    ::testing::Values(
        BadUserCase{"empty_name", R"({"Name":"","Password":"p","Role":"viewer"})"},
        BadUserCase{"control_character", R"({"Name":"a\u0007b","Password":"p","Role":"viewer"})"},
        BadUserCase{"line_feed", R"({"Name":"a\nb","Password":"p","Role":"viewer"})"},
        BadUserCase{"invalid_utf8", "{\"Name\":\"a\xC3\",\"Password\":\"p\",\"Role\":\"viewer\"}"},
        BadUserCase{"lone_surrogate", R"({"Name":"a\ud800","Password":"p","Role":"viewer"})"},
        BadUserCase{"name_65", R"({"Name":")" + std::string(65, 'n') + R"(","Password":"p","Role":"viewer"})"},
        BadUserCase{"no_password", R"({"Name":"x","Role":"viewer"})"},
        BadUserCase{"empty_password", R"({"Name":"x","Password":"","Role":"viewer"})"},
        BadUserCase{"long_password", R"({"Name":"x","Password":")" + std::string(4097, 'p') + R"(","Role":"viewer"})"},
        BadUserCase{"bad_role", R"({"Name":"x","Password":"p","Role":"root"})"},
        BadUserCase{"no_role", R"({"Name":"x","Password":"p"})"},
        BadUserCase{"storage_zero", R"({"Name":"x","Password":"p","Role":"viewer","Storages":[0]})"},
        BadUserCase{"storage_text", R"({"Name":"x","Password":"p","Role":"viewer","Storages":"1"})"},
        BadUserCase{"not_an_object", R"(["x"])"}, BadUserCase{"not_json", "Name=x"}),
    CaseName());

TEST_F(AccountsService, AMegabytePasswordIsRefusedBeforeHashing) {
  // One million bytes, used for a login, a creation and a password change, which must all refuse
  // it by its length.
  const std::string huge(1000 * 1000, 'p');
  const auto started = std::chrono::steady_clock::now();
  const Reply login = Login("alice", huge);
  // 400 and not 401: the password is turned away as unusable input before it is compared with
  // anything.
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(AddUser("mega", huge, "viewer", "null").status, 400);
  EXPECT_EQ(Send("PATCH", "/api/v1/users/1", R"({"Password":")" + huge + "\"}", Bearer()).status, 400);
  // The error must not repeat what was sent.
  EXPECT_EQ(login.body.find("ppp"), std::string::npos);
  // Three refusals, none of which hashed a megabyte: far below one hash of it, whatever the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(AccountsService, AFloodOfWrongLoginsWaitsWhileOthersAreServed) {
  CapturedLog log(log::Standard());
  // Five failures are what it takes; each of them still gets the ordinary 401.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("alice", "guess " + std::to_string(i)).status, 401);
  // The password is right this time and is still refused, so waiting cannot be cut short by
  // guessing correctly.
  const Reply throttled = Login("alice", kAdminPassword);
  EXPECT_EQ(throttled.status, 429);
  const std::string retry = throttled.Header("Retry-After");
  ASSERT_FALSE(retry.empty());
  // 15 minutes are 900 seconds, counted down from the failures; the lower bound leaves 10 seconds
  // for the guesses themselves. The ASSERT above keeps stoi from throwing on an empty header.
  EXPECT_GE(std::stoi(retry), 890);
  EXPECT_LE(std::stoi(retry), 900);
  // The address waits too, for every name; other requests go on.
  EXPECT_EQ(Login("bob", kViewerPassword).status, 429);
  // The throttle concerns logins alone: a request with the API token from the same address is
  // served.
  EXPECT_EQ(Send("GET", "/api/v1/files", "", Bearer()).status, 200);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("login: 5 failures within 15 minutes for name \"alice\" or address 127.0.0.1"));
  // The tried passwords all begin with "guess", so one search covers the five of them.
  EXPECT_EQ(text.find("guess"), std::string::npos);
  EXPECT_EQ(text.find(std::string(kAdminPassword)), std::string::npos);
}

TEST_F(AccountsService, ConcurrentLoginsDoNotStallOtherRequests) {
  // Atomic because the eight threads count into it at the same time.
  std::atomic<int> served{0};
  std::vector<std::thread> logins;
  for (int i = 0; i < 8; ++i)
    logins.emplace_back([&] {
      // The threads only count their successes; the expectations are left to the main thread.
      const auto reply = Fetch(Port(), Call("POST", "/api/v1/session", LoginBody("bob", kViewerPassword)));
      if (reply && reply->status == 204) ++served;
    });
  // Each of these waits for no hash.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Send("GET", "/api/v1/health").status, 200);
  // Joined before the count is read, and before the variables the threads refer to go out of
  // scope.
  for (auto& t : logins) t.join();
  // Eight logins from one address at once are no flood as long as they succeed: just failures
  // count towards the throttle.
  EXPECT_EQ(served.load(), 8);
}

// A share link's token from its creation reply, and its ID.
struct MadeShare {
  std::string token;
  std::string id;
};

// Picks the two values out by text search and so depends on the API's spacing after the colons. A
// reply without a URL, such as an error, gives an empty token and ID.
MadeShare ShareOf(const Reply& created) {
  MadeShare made;
  const std::string url = "\"URL\": \"/s/";
  const std::size_t at = created.body.find(url);
  if (at == std::string::npos) return made;
  const std::size_t start = at + url.size();
  made.token = created.body.substr(start, created.body.find('"', start) - start);
  const std::string id = "\"ID\": ";
  const std::size_t id_at = created.body.find(id) + id.size();
  // The number ends at a comma or a line feed, whichever comes first, so the field may stand last
  // in the object: for "\"ID\": 7," the result is "7".
  made.id = created.body.substr(id_at, created.body.find_first_of(",\n", id_at) - id_at);
  return made;
}

// Tests of share links, on the storages, files and users of the base class.
class Shares : public AccountsService {
 protected:
  // Creates the link with the API token. If that fails, the test is marked as failed and goes on
  // with what ShareOf could read.
  MadeShare Make(std::string_view body) {
    const Reply created = Send("POST", "/api/v1/shares", body, Bearer());
    EXPECT_EQ(created.status, 201) << created.body;
    return ShareOf(created);
  }
  // Sends no credentials at all, so access can only come from the share token in the target.
  int Status(std::string_view method, const std::string& target) { return Send(method, target).status; }
};

TEST_F(Shares, AFolderLinkOpensOnlyThatFolder) {
  const Reply created = Send("POST", "/api/v1/shares", R"({"StorageID":1,"Path":"a/","ExpiresIn":null})", Bearer());
  ASSERT_EQ(created.status, 201) << created.body;
  const MadeShare share = ShareOf(created);
  // ASSERT, because the text searches below would mean nothing with an empty token: each string
  // contains the empty one.
  ASSERT_EQ(share.token.size(), 22u) << created.body;
  EXPECT_THAT(created.body, HasSubstr("\"ExpiresAt\": null"));
  // Shown once: the list holds no token, the table only its hash.
  EXPECT_THAT(Send("GET", "/api/v1/shares", "", Bearer()).body, Not(HasSubstr(share.token)));
  EXPECT_THAT(Sql("SELECT HEX(token_hash), path FROM shares"), Not(HasSubstr(share.token)));

  // The link's token travels as a query parameter, since whoever opens a link has neither cookie
  // nor API token.
  const std::string q = "share=" + share.token;
  const Reply listing = Send("GET", "/api/v1/files?" + q);
  ASSERT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr("a/x.txt"));
  EXPECT_THAT(listing.body, HasSubstr("a/b/y.txt"));
  EXPECT_THAT(listing.body, Not(HasSubstr("c/z.txt")));
  EXPECT_THAT(listing.body, Not(HasSubstr("secret")));
  // A listing is narrowed, not refused: a folder outside the link gives an empty list, while a
  // single record outside it gives 404 below.
  EXPECT_THAT(Send("GET", "/api/v1/files?path=c/&" + q).body, "[]\n");
  EXPECT_EQ(Status("GET", "/api/v1/files/1?" + q), 200);
  // Inside: the route goes as far as the disk, where this test's file does not lie.
  EXPECT_THAT(Send("GET", "/api/v1/files/2/file?" + q).body, HasSubstr("open /data/one/a/b/y.txt: no such file"));
  EXPECT_EQ(Status("GET", "/api/v1/storages/1/folders?path=a/&" + q), 200);
  // Covers another folder, another storage, an ID that does not exist, the storage's root above
  // the shared folder, and the same path in the other storage. All give the same reply, so the
  // holder of a link cannot tell what else exists.
  for (const std::string& outside : {"/api/v1/files/4?" + q, "/api/v1/files/3?" + q, "/api/v1/files/4/file?" + q,
                                     "/api/v1/files/999?" + q, "/api/v1/storages/1/folders?path=c/&" + q,
                                     "/api/v1/storages/1/folders?" + q, "/api/v1/storages/2/folders?path=a/&" + q}) {
    const Reply reply = Send("GET", outside);
    EXPECT_EQ(reply.status, 404) << outside;
    EXPECT_EQ(reply.body, "{\"status\":\"record not found\"}\n") << outside;
  }
  // Climbing out or smuggling a slash is refused before anything is read.
  EXPECT_EQ(Status("GET", "/api/v1/storages/1/folders?path=a/../c/&" + q), 400);
  // Unlike the folder route, which rejects such a path with 400, the listing answers with nothing
  // found.
  EXPECT_EQ(Send("GET", "/api/v1/files?path=a/../&" + q).body, "[]\n");
  // The encoded slashes do not turn into a path to file 4. The target counts as none of the routes
  // a link opens, so the link is no credential for it.
  EXPECT_EQ(Status("GET", "/api/v1/files/1%2F..%2F4?" + q), 401);
  // A slash put into the token after its fifth character makes it a different token, which belongs
  // to no link.
  EXPECT_EQ(Status("GET", "/api/v1/files?share=" + share.token.substr(0, 5) + "%2F" + share.token.substr(5)), 404);
  // Nothing but those reads: no write, no storages, users, shares or metrics.
  EXPECT_EQ(Send("PATCH", "/api/v1/files/1?" + q, R"({"FileType":1})").status, 401);
  // 401 and not 404: where a link does not apply, the request is treated as having no credentials
  // at all.
  EXPECT_EQ(Status("DELETE", "/api/v1/files/1?" + q), 401);
  EXPECT_EQ(Send("POST", "/api/v1/files?" + q, R"({"StorageID":1,"RelativePath":"a/n","FileType":0})").status, 401);
  for (const char* closed : {"/api/v1/storages", "/api/v1/storages/1", "/api/v1/users", "/api/v1/shares",
                             "/api/v1/metrics", "/api/v1/session"})
    EXPECT_EQ(Status("GET", std::string(closed) + "?" + q), 401) << closed;
}

TEST_F(Shares, AFileLinkOpensThatOneRecord) {
  // File 2 is a/b/y.txt, and ExpiresIn is in seconds, here one hour.
  const MadeShare share = Make(R"({"FileID":2,"ExpiresIn":3600})");
  const std::string q = "share=" + share.token;
  const Reply listing = Send("GET", "/api/v1/files?" + q);
  EXPECT_THAT(listing.body, HasSubstr("a/b/y.txt"));
  EXPECT_THAT(listing.body, Not(HasSubstr("a/x.txt")));
  EXPECT_EQ(Status("GET", "/api/v1/files/2?" + q), 200);
  EXPECT_EQ(Status("GET", "/api/v1/files/1?" + q), 404);
  // Not even the folder that leads to the shared file can be listed.
  EXPECT_EQ(Status("GET", "/api/v1/storages/1/folders?path=a/&" + q), 404);
}

TEST_F(Shares, RevokedAndExpiredLinksOpenNothing) {
  // Two logs are watched, because the request line and the error messages go to different ones and
  // a token could turn up in either.
  CapturedLog requests(log::FrontDoor());
  CapturedLog errors(log::Standard());
  // The empty path shares the storage from its root, so the link covers file 1.
  const MadeShare revoked = Make(R"({"StorageID":1,"Path":""})");
  const MadeShare expired = Make(R"({"FileID":1,"ExpiresIn":3600})");
  // Shows that the link works before it is revoked, or the 404 afterwards would prove nothing.
  ASSERT_EQ(Status("GET", "/api/v1/files/1?share=" + revoked.token), 200);
  EXPECT_EQ(Send("DELETE", "/api/v1/shares/" + revoked.id, "", Bearer()).status, 204);
  EXPECT_EQ(Send("DELETE", "/api/v1/shares/" + revoked.id, "", Bearer()).status, 404);
  // Puts the expiry into the past by the database's own clock, which spares the test an hour of
  // waiting.
  Sql("UPDATE shares SET expires_at = NOW() - INTERVAL 1 SECOND");
  // Both links must give the same replies, so the holder cannot tell whether a link ran out or was
  // revoked. The API answers in JSON, the page in HTML for a person to read.
  for (const MadeShare& gone : {revoked, expired}) {
    const Reply api = Send("GET", "/api/v1/files/1?share=" + gone.token);
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, "{\"status\":\"share link not found: expired or revoked\"}\n");
    const Reply page = Send("GET", "/s/" + gone.token);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("expired or was revoked"));
  }
  // A string that was never a token gets the same status as a link that has ended.
  EXPECT_EQ(Send("GET", "/s/not-a-token").status, 404);
  // Neither log holds a token, used or not.
  for (const std::string& text : {requests.Text(), errors.Text()}) {
    EXPECT_EQ(text.find(revoked.token), std::string::npos);
    EXPECT_EQ(text.find(expired.token), std::string::npos);
    // The API token was sent with several requests here and must not be in the logs either.
    EXPECT_EQ(text.find(std::string(kToken)), std::string::npos);
  }
  // Shows that the requests were logged, with a placeholder in place of the token; an empty log
  // would pass the searches above just as well.
  EXPECT_THAT(requests.Text(), HasSubstr("GET /s/<token>"));
}

TEST_F(Shares, ALiveLinkServesTheFrontEndsPage) {
  // The service reads its page from ./public, as it does in production.
  char scratch[] = "/tmp/velk-share-page-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::filesystem::path dir = scratch;
  std::filesystem::create_directories(dir / "public");
  // The script's source is relative, which is what the served page must change.
  std::ofstream(dir / "public" / "index.html") << "<!doctype html><script src=\"js/app.js\"></script><p>catalogue";
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The working directory belongs to the whole process, and the service runs in it, so this moves
  // the service as well.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  const MadeShare share = Make(R"({"StorageID":1,"Path":"a/"})");
  const Reply page = Send("GET", "/s/" + share.token);
  // Put back before the reply is checked and before the directory is deleted, so the tests that
  // follow start from where they expect to be.
  EXPECT_EQ(::chdir(previous), 0);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(page.status, 200);
  // The page is served under /s/, where a relative "js/app.js" would lead to /s/js/app.js; the
  // leading slash makes it load from the root.
  EXPECT_EQ(page.body, "<!doctype html><script src=\"/js/app.js\"></script><p>catalogue");
  // The page's address contains the token. With this policy the browser does not pass the address
  // on in the Referer header.
  EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
}

TEST_F(Shares, OnlyAdminsMakeThemAndBadOnesAreRefused) {
  const std::string bob = SessionOf("bob", kViewerPassword);
  // Sent with kCsrf, so the 403 is for the viewer's role.
  EXPECT_EQ(With(bob, "POST", "/api/v1/shares", R"({"FileID":1})", kCsrf).status, 403);
  EXPECT_EQ(With(bob, "GET", "/api/v1/shares").status, 403);
  // 400 is for a body that is wrong in itself: no target or two, a wrong type, a path that climbs,
  // starts with a slash, lacks the one at its end, doubles it or holds a backslash. 422 is for a
  // sound body whose file or storage does not exist. A lifetime of 3599 is one second below the
  // hour accepted elsewhere, and 31536001 is one second above 365 days.
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {R"({})", 400},
           {R"({"FileID":1,"StorageID":1})", 400},
           {R"({"FileID":1,"Path":"a/"})", 400},
           {R"({"FileID":0})", 400},
           {R"({"FileID":"1"})", 400},
           {R"({"FileID":999})", 422},
           {R"({"StorageID":9,"Path":""})", 422},
           {R"({"StorageID":1,"Path":"../"})", 400},
           {R"({"StorageID":1,"Path":"a/../"})", 400},
           {R"({"StorageID":1,"Path":"/a/"})", 400},
           {R"({"StorageID":1,"Path":"a"})", 400},
           {R"({"StorageID":1,"Path":"a//"})", 400},
           {R"({"StorageID":1,"Path":"a\\b/"})", 400},
           {R"({"FileID":1,"ExpiresIn":3599})", 400},
           {R"({"FileID":1,"ExpiresIn":31536001})", 400},
           {R"({"FileID":1,"ExpiresIn":3600.5})", 400},
           {R"({"FileID":1,"ExpiresIn":"3600"})", 400},
       }) {
    const Reply reply = Send("POST", "/api/v1/shares", body, Bearer());
    EXPECT_EQ(reply.status, status) << body << " " << reply.body;
  }
  // None of the refused bodies may have left a link behind.
  EXPECT_EQ(Send("GET", "/api/v1/shares", "", Bearer()).body, "[]\n");
}

TEST_F(AccountsService, EveryInstanceHonoursASessionAndItsEndWithinTheCacheBound) {
  // A second instance on the same database, as behind a load balancer.
  app::Settings settings;
  settings.auth_users = true;
  // Uses the same mapper and pool as the first service, so the two share the database but not what
  // each remembers in its own memory.
  auto made = app::Service::Make(settings, &database_->Mapper(), &database_->Pool());
  ASSERT_TRUE(made.ok());
  std::unique_ptr<app::Service> other = std::move(made.value());
  // The handler refers to `other`, which is declared before the server and is therefore destroyed
  // after it.
  http::Server server([&other](http::ResponseWriter& w, http::Request& r) { other->ServeHTTP(w, r); });
  // Port 0 lets the system pick a free one, which Port() reports afterwards.
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  error::Result<void> served;
  // Serve blocks until Stop, so it needs a thread. Its result may be read only after the join.
  std::thread serving([&] { served = server.Serve(); });
  const auto on_other = [&](const std::string& token) {
    const auto reply = Fetch(server.Port(), Call("GET", "/api/v1/files", "", CookieHeader(token)));
    // 0 stands for no reply at all, which matches none of the expected statuses.
    return reply ? reply->status : 0;
  };

  const std::string token = SessionOf("bob", kViewerPassword);
  // Besides checking the login, this makes the second instance look the session up and remember
  // it, which is the case the polling below is about.
  EXPECT_EQ(on_other(token), 200);  // made here, honoured there
  ASSERT_EQ(With(token, "DELETE", "/api/v1/session", "", kCsrf).status, 204);
  EXPECT_EQ(With(token, "GET", "/api/v1/files").status, 401);  // here at once
  // There, once its memory of the look-up runs out (5 s): polled, bounded.
  int status = 200;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  // Asks every 250 ms and stops at the first status other than 200. The limit of 8 seconds leaves
  // 3 beyond the 5 the memory may last, and if it passes, the status is still 200 and the check
  // fails.
  while (status == 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    status = on_other(token);
  }
  EXPECT_EQ(status, 401);
  // Stop has to come before the join, since it is what makes Serve return.
  server.Stop();
  serving.join();
  EXPECT_TRUE(served.ok());
}

TEST_F(AccountsService, IdempotencyKeysBelongToTheirUser) {
  const std::string alice = SessionOf("alice", kAdminPassword);
  const std::string body = R"({"StorageID":1,"RelativePath":"keyed.txt","FileType":0})";
  const std::string key = "Idempotency-Key: same-key-1\r\n";
  const Reply first = With(alice, "POST", "/api/v1/files", body, std::string(kCsrf) + key);
  // The original reply must have succeeded, or there would be no Location to compare the repeat
  // with.
  ASSERT_EQ(first.status, 201) << first.body;
  const Reply again = With(alice, "POST", "/api/v1/files", body, std::string(kCsrf) + key);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  // The repeat gives the first reply again, pointing at the record made then instead of at a
  // second one.
  EXPECT_EQ(again.Header("Location"), first.Header("Location"));
  // The same key from another caller is a key of its own: a new record, not alice's reply.
  const Reply other = Send("POST", "/api/v1/files", body, Bearer() + key);
  EXPECT_EQ(other.status, 201);
  EXPECT_EQ(other.Header("Idempotent-Replayed"), "");
  // Body and key are the same as alice's, so only the caller tells the two requests apart.
  EXPECT_NE(other.Header("Location"), first.Header("Location"));
}

// Runs "velk user …" against this test's database with `input` on standard input (a pipe).
app::CommandLineOutcome UserCommand(const std::string& database, std::vector<std::string> args,
                                    const std::string& input = "") {
  const TestServer& server = TestDatabase();
  const std::string port = std::to_string(server.port);
  // Gives the command the test server's settings and null for any other variable, so nothing from
  // the real environment gets in. The pointers stay valid because `server` and `port` outlive the
  // call.
  const app::Environment env = [&](const char* name) -> const char* {
    const std::string_view n = name;
    if (n == "VELK_DB_HOST") return server.host.c_str();
    if (n == "VELK_DB_PORT") return port.c_str();
    if (n == "VELK_DB_USER") return server.user.c_str();
    if (n == "VELK_DB_PASSWORD") return server.password.c_str();
    return nullptr;
  };
  int fds[2];
  if (::pipe(fds) != 0) return {"", "pipe failed", -1};
  // The whole input is written before anything reads it, so it has to fit into the pipe's buffer
  // or the write would block for good. Closing the write end afterwards gives the command its end
  // of input.
  if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {"", "write", -1};
  ::close(fds[1]);
  // The read end takes the place of standard input and the database is passed by name, so the
  // command works on the same tables as the running service.
  app::CommandLineOutcome outcome = app::RunUserCommand(args, env, fds[0], database);
  ::close(fds[0]);
  return outcome;
}

TEST_F(AccountsService, TheCommandLineManagesTheSameUsers) {
  auto added = UserCommand(database_name_, {"add", "Frank", "--role", "viewer", "--storages", "1,2"}, "frank pw\n");
  EXPECT_EQ(added.status, 0) << added.err;
  // The line feed after the password is not part of it, and the name given as "Frank" is found in
  // lower case.
  EXPECT_EQ(Login("frank", "frank pw").status, 204);
  EXPECT_EQ(UserCommand(database_name_, {"add", "frank", "--role", "admin"}, "x\n").status, 1);  // taken
  const auto listed = UserCommand(database_name_, {"list"});
  EXPECT_EQ(listed.status, 0);
  // The columns are separated by tabs. The name keeps the spelling it was added with, and a user
  // without a storage list is shown with "all".
  EXPECT_THAT(listed.out, HasSubstr("\tFrank\tviewer\t1,2\n"));
  EXPECT_THAT(listed.out, HasSubstr("\talice\tadmin\tall\n"));
  EXPECT_THAT(listed.out, Not(HasSubstr("argon")));
  // Opens a session first, so the password change has one to end.
  const std::string session = SessionOf("frank", "frank pw");
  // Ends in CRLF, both of which must be dropped: the login with plain "new pw" below succeeds. The
  // name is again matched without regard to case.
  EXPECT_EQ(UserCommand(database_name_, {"passwd", "FRANK"}, "new pw\r\n").status, 0);
  // The cache of this instance may keep the session for its few seconds; the table no longer does.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.name = 'frank'"), "0\n");
  EXPECT_EQ(Login("frank", "frank pw").status, 401);
  EXPECT_EQ(Login("frank", "new pw").status, 204);
  EXPECT_EQ(UserCommand(database_name_, {"passwd", "frank"}, "").status, 1);  // no password given
  EXPECT_EQ(UserCommand(database_name_, {"remove", "frank"}).status, 0);
  // Removing a user that is no longer there is a failure and not silently accepted.
  EXPECT_EQ(UserCommand(database_name_, {"remove", "frank"}).status, 1);
  EXPECT_EQ(Login("frank", "new pw").status, 401);
  EXPECT_FALSE(session.empty());
}

// Runs with the settings of the base fixture, where accounts are not switched on.
class AccountsOff : public ServiceFixture {};

TEST_F(AccountsOff, TheirRoutesAreMissingAndNothingNeedsALogin) {
  const std::string off = "{\"status\":\"accounts are off (VELK_AUTH is not \\\"users\\\")\"}\n";
  // A login attempt gets a message naming the setting, so someone running the service can see why
  // it fails.
  EXPECT_EQ(Send("POST", "/api/v1/session", LoginBody("a", "b")).body, off);
  EXPECT_EQ(Send("GET", "/api/v1/users").status, 404);
  EXPECT_EQ(Send("POST", "/api/v1/users", R"({"Name":"x","Password":"p","Role":"admin"})").status, 404);
  EXPECT_EQ(Send("GET", "/api/v1/shares").status, 404);
  EXPECT_EQ(Send("GET", "/s/AAAAAAAAAAAAAAAAAAAAAA").status, 404);
  EXPECT_EQ(Send("GET", "/api/v1/files").status, 200);
  // With accounts off, a session cookie is ignored and not checked: an unknown value does not lead
  // to 401.
  EXPECT_EQ(Send("GET", "/api/v1/files", "", "Cookie: velk_session=whatever\r\n").status, 200);
}
}  // namespace
}  // namespace velk::testing
