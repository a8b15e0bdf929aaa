/*
 * Checks the login helpers as plain functions, with no server, clock or store behind them.
 * Hand-built requests from WithHeaders go through cookie reading, the Secure decision and peer
 * address parsing, while the cookie writers are compared byte for byte with the header text. The
 * throttle gets a made-up list of failure times and a fixed now, so its window edges can be tested
 * to the second. The last test feeds small HTML fragments through the share page rewriter and
 * compares the whole result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/cookie.hpp"
#include "accounts/login_throttle.hpp"
#include "accounts/share_page.hpp"

namespace velk::accounts {
namespace {

TEST(SessionCookie, CarriesTheAttributes) {
  // 2592000 seconds are 30 days; the lifetime is passed in as a duration and must come out as a
  // bare count of seconds. The last argument adds nothing but the closing Secure attribute.
  EXPECT_EQ(SessionCookie("tok", std::chrono::seconds(2592000), false),
            "velk_session=tok; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookie("tok", std::chrono::seconds(60), true),
            "velk_session=tok; Max-Age=60; Path=/; HttpOnly; SameSite=Strict; Secure");
  // Max-Age=0 makes the browser drop the cookie at once. Name and Path must equal those of the
  // cookie that was set, or the browser would treat it as another cookie and keep the session.
  EXPECT_EQ(ClearedSessionCookie(false), "velk_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
}

// The default peer is the first entry of the proxy list used below, so a test that leaves it out
// speaks as a listed proxy. Headers are inserted one by one, which lets a name occur more than
// once.
http::Request WithHeaders(std::vector<std::pair<std::string, std::string>> headers,
                          std::string peer = "10.0.0.9:5000") {
  http::Request r;
  for (auto& [name, value] : headers) r.headers.insert(name, value);
  r.remote_address = std::move(peer);
  return r;
}

TEST(SessionCookie, IsReadFromEveryCookieHeader) {
  EXPECT_EQ(CookieValue(WithHeaders({{"Cookie", "velk_session=abc"}}), kSessionCookie), "abc");
  // The space before the semicolon is not part of the value, and neighbouring cookies are skipped.
  EXPECT_EQ(CookieValue(WithHeaders({{"Cookie", "a=1; velk_session=abc ; b=2"}}), kSessionCookie), "abc");
  // The search goes on after a Cookie header without the session, and the header name matches in
  // any case.
  EXPECT_EQ(CookieValue(WithHeaders({{"Cookie", "a=1"}, {"cookie", "velk_session=x"}}), kSessionCookie), "x");
  // The cookie name must match as a whole: a longer name that ends or begins with it is another
  // cookie.
  EXPECT_EQ(CookieValue(WithHeaders({{"Cookie", "xvelk_session=abc"}}), kSessionCookie), std::nullopt);
  EXPECT_EQ(CookieValue(WithHeaders({{"Cookie", "velk_sessionx=abc"}}), kSessionCookie), std::nullopt);
  EXPECT_EQ(CookieValue(WithHeaders({}), kSessionCookie), std::nullopt);
}

TEST(SessionCookie, IsSecureWhenSetOrWhenATrustedProxySaysHttps) {
  const std::vector<std::string> proxies = {"10.0.0.9", "::1"};
  // The flag alone is enough, with no header and no proxies listed.
  EXPECT_TRUE(WantsSecureCookie(WithHeaders({}), true, {}));
  EXPECT_FALSE(WantsSecureCookie(WithHeaders({}), false, proxies));
  EXPECT_TRUE(WantsSecureCookie(WithHeaders({{"X-Forwarded-Proto", "https"}}), false, proxies));
  // The scheme compares without regard to case, and the IPv6 peer loses its brackets and port
  // before it is looked up as "::1".
  EXPECT_TRUE(WantsSecureCookie(WithHeaders({{"X-Forwarded-Proto", "HTTPS"}}, "[::1]:8080"), false, proxies));
  EXPECT_FALSE(WantsSecureCookie(WithHeaders({{"X-Forwarded-Proto", "http"}}), false, proxies));
  // A client that is not a trusted proxy cannot claim TLS.
  EXPECT_FALSE(WantsSecureCookie(WithHeaders({{"X-Forwarded-Proto", "https"}}, "10.0.0.8:1"), false, proxies));
  EXPECT_FALSE(WantsSecureCookie(WithHeaders({{"X-Forwarded-Proto", "https"}}, "10.0.0.99:1"), false, proxies));
}

TEST(PeerAddress, DropsThePort) {
  EXPECT_EQ(PeerAddress(WithHeaders({}, "127.0.0.1:4000")), "127.0.0.1");
  // An IPv6 address has colons of its own, so the port cannot be cut at the first one.
  EXPECT_EQ(PeerAddress(WithHeaders({}, "[::1]:4000")), "::1");
  EXPECT_EQ(PeerAddress(WithHeaders({}, "")), "");
}

struct WindowCase {
  std::string name;
  // The order matters: the fifth entry is the failure that decides the wait.
  std::vector<std::int64_t> newest_first;  // seconds before now
  std::optional<std::int64_t> wait;
};

// The wait lasts until the fifth newest failure is 900 seconds old. With that failure 4 seconds
// ago it is 900 - 4 = 896, at 899 seconds it is 1, and at exactly 900 the failure no longer
// counts, so there is no wait.
TEST(LoginThrottle, WaitsOnlyAfterFiveFailuresWithinTheWindow) {
  const std::int64_t now = 1'000'000;
  for (const WindowCase& c : {
           WindowCase{"none", {}, std::nullopt},
           WindowCase{"four", {1, 2, 3, 4}, std::nullopt},
           WindowCase{"five_just_now", {0, 1, 2, 3, 4}, 900 - 4},
           WindowCase{"five_oldest_nearly_out", {0, 1, 2, 3, 899}, 1},
           WindowCase{"fifth_left_the_window", {0, 1, 2, 3, 900}, std::nullopt},
           WindowCase{"old_ones_do_not_count", {0, 1, 2, 3, 2000}, std::nullopt},
       }) {
    std::vector<std::int64_t> times;
    // Ages rise along the list, so the absolute times fall and stay newest first.
    for (const std::int64_t ago : c.newest_first) times.push_back(now - ago);
    const auto wait = WaitAfterFailures(times, now);
    if (c.wait)
      EXPECT_EQ(wait, std::chrono::seconds(*c.wait)) << c.name;
    else
      EXPECT_EQ(wait, std::nullopt) << c.name;
  }
}

// A colon before the first slash marks a scheme, so "a:b/c" stays as it is, while "dir/a:b" is a
// relative path and gains the slash. Fragments, queries and rooted paths stay too, "data-href"
// does not count as href, and an attribute cut off before its closing quote passes through
// unchanged.
TEST(SharePage, MakesRelativeURLsAbsolute) {
  for (const auto& [page, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"(<link rel="stylesheet" href="app.css">)", R"(<link rel="stylesheet" href="/app.css">)"},
           {R"(<script type="module" src="js/app.js"></script>)",
            R"(<script type="module" src="/js/app.js"></script>)"},
           {R"(<link href="icons/a.svg"><img src="b.png">)", R"(<link href="/icons/a.svg"><img src="/b.png">)"},
           {R"(<a href="/already">x</a>)", R"(<a href="/already">x</a>)"},
           {R"(<a href="#top">x</a> <a href="?q=1">y</a>)", R"(<a href="#top">x</a> <a href="?q=1">y</a>)"},
           {R"(<a href="https://example.org/">x</a>)", R"(<a href="https://example.org/">x</a>)"},
           {R"(<img src="data:image/png;base64,AA">)", R"(<img src="data:image/png;base64,AA">)"},
           {R"(<a href="a:b/c">x</a>)", R"(<a href="a:b/c">x</a>)"},
           {R"(<a href="dir/a:b">x</a>)", R"(<a href="/dir/a:b">x</a>)"},
           {R"(<p data-href="x">no attribute of ours</p>)", R"(<p data-href="x">no attribute of ours</p>)"},
           {R"(<a href=")", R"(<a href=")"},
           {"", ""},
       }) {
    EXPECT_EQ(PageForShare(page), expected) << page;
  }
}

}  // namespace
}  // namespace velk::accounts
