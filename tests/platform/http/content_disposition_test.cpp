/*
 * Checks the Content-Disposition value built for a download name: a quoted ASCII fallback with
 * underscores for what it cannot carry, then the exact name as percent-encoded UTF-8.
 */
#include "platform/http/content_disposition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::http {
namespace {

TEST(AttachmentDisposition, GivesAnAsciiFallbackAndTheExactName) {
  struct Case {
    std::string name;
    std::string fallback;
    std::string extended;
  };
  // The fallback replaces by character, not by byte: the three bytes E2 82 AC become one
  // underscore, yet three escapes in the extended form.
  const std::vector<Case> cases = {
      {"a.txt", "a.txt", "a.txt"},
      {"x!#$&+-.^_`|~y", "x!#$&+-.^_`|~y", "x!#$&+-.^_`|~y"},
      {"a b;c=d", "a b;c=d", "a%20b%3Bc%3Dd"},
      {"q\"u\\o%te'", "q_u_o_te'", "q%22u%5Co%25te%27"},
      {"\xE2\x82\xAC \xF0\x9F\x8E\xAC.mp4", "_ _.mp4", "%E2%82%AC%20%F0%9F%8E%AC.mp4"},
      {"tab\tdel\x7F", "tab_del_", "tab%09del%7F"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AttachmentDisposition(c.name),
              "attachment; filename=\"" + c.fallback + "\"; filename*=UTF-8''" + c.extended)
        << c.name;
}

}  // namespace
}  // namespace velk::http
