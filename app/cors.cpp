/*
 * Decides from a fixed policy which cross-origin headers a reply gets. A preflight, meaning
 * OPTIONS with Access-Control-Request-Method, is answered here and never reaches next; everything
 * else goes on to next whether or not its origin is allowed. Refusal shows only as absent allow
 * headers, which leaves the blocking to the browser. The lists are brought to one case at
 * construction and each lookup does the same to its value, so both sides must keep using the same
 * case.
 */
#include "app/cors.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/ascii/ascii.hpp"
#include "platform/http/field_limits.hpp"

namespace velk::app {

namespace {

namespace bhttp = boost::beast::http;

using ascii::ToLower;
using ascii::ToUpper;

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

/// "x-requested_with" -> "X-Requested_With": capitals at the start and after '-' or '_', other
/// characters than letters, digits, '-' and '_' dropped.
std::string NormaliseHeaderName(std::string_view raw) {
  // A dropped character leaves the capital pending: only a letter or digit clears it, so "-!a"
  // gives "-A".
  std::string out;
  out.reserve(raw.size());
  bool upper = true;
  for (char c : raw) {
    if (ascii::IsAlpha(c)) {
      out += upper ? ToUpper(c) : ToLower(c);
      upper = false;
    } else if (ascii::IsDigit(c)) {
      out += c;
      upper = false;
    } else if (c == '-' || c == '_') {
      out += c;
      upper = true;
    }
  }
  return out;
}

// Nothing changes after construction and the call operator is const, so concurrent requests can
// share one instance without a lock.
class CorsStep {
 public:
  explicit CorsStep(CorsPolicy policy) {
    for (auto& origin : policy.allowed_origins) origins_.push_back(ToLower(origin));
    for (auto& method : policy.allowed_methods) methods_.push_back(ToUpper(method));
    for (auto& header : policy.allowed_headers) headers_.push_back(ToLower(header));
  }

  void operator()(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) const {
    const std::string_view requested_method = r.Header("Access-Control-Request-Method");
    if (r.method == "OPTIONS" && !requested_method.empty()) {
      Preflight(w, r, requested_method);
      w.WriteHeader(200);
      return;
    }
    // A plain OPTIONS request without the preflight header passes through with no CORS header at
    // all.
    if (r.method != "OPTIONS") {
      auto& headers = w.Header();
      // Set even for a refused origin, because the reply differs by origin and a cache must not
      // hand one origin's reply to another. insert adds a further Vary field where set would
      // replace an earlier one.
      headers.insert(bhttp::field::vary, "Origin");
      const std::string_view origin = r.Header("Origin");
      if (OriginAllowed(origin) && MethodAllowed(r.method))
        headers.set(bhttp::field::access_control_allow_origin, origin);
    }
    next(w, r);
  }

 private:
  void Preflight(http::ResponseWriter& w, const http::Request& r, std::string_view requested_method) const {
    auto& headers = w.Header();
    // The Vary fields go in before any check can return, so a refused preflight carries them too.
    headers.insert(bhttp::field::vary, "Origin");
    headers.insert(bhttp::field::vary, "Access-Control-Request-Method");
    headers.insert(bhttp::field::vary, "Access-Control-Request-Headers");

    const std::string_view origin = r.Header("Origin");
    if (!OriginAllowed(origin) || !MethodAllowed(requested_method)) return;
    std::string allow_headers;
    if (!RequestedHeadersAllowed(r.Header("Access-Control-Request-Headers"), allow_headers)) return;

    // Reached only when origin, method and headers have all passed, so a refused preflight has
    // none of the allow headers. The origin is echoed as the client spelled it, not in lower case.
    headers.set(bhttp::field::access_control_allow_origin, origin);
    headers.set(bhttp::field::access_control_allow_methods, ToUpper(requested_method));
    if (!allow_headers.empty()) headers.set(bhttp::field::access_control_allow_headers, allow_headers);
  }

  bool OriginAllowed(std::string_view origin) const { return !origin.empty() && Contains(origins_, ToLower(origin)); }

  bool MethodAllowed(std::string_view method) const {
    const std::string upper = ToUpper(method);
    return upper == "OPTIONS" || Contains(methods_, upper);
  }

  /// True when every requested name is allowed; `joined` gets the normalised names joined by ", ".
  bool RequestedHeadersAllowed(std::string_view list, std::string& joined) const {
    std::size_t pos = 0;
    while (pos < list.size()) {
      // Ends a name at a comma or a blank, so ", " yields an empty name between two real ones,
      // which is skipped. "accept, content-type" becomes "Accept, Content-Type".
      std::size_t end = list.find_first_of(", ", pos);
      if (end == std::string_view::npos) end = list.size();
      const std::string name = NormaliseHeaderName(list.substr(pos, end - pos));
      pos = end + 1;
      if (name.empty()) continue;
      // `joined` may hold a partial list at this point; the caller drops it on false.
      if (!Contains(headers_, ToLower(name))) return false;
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    if (joined.size() > http::kMaxFieldValueBytes) joined = WithoutRepeats(joined);
    return true;
  }

  /// The names of `joined` with each one kept once, in first-seen order: a list too long for a header is long
  /// only through repeats, as every name is one of the allowed ones.
  static std::string WithoutRepeats(std::string_view joined) {
    // These views point into the caller's string, which stays unchanged while the loop only
    // shortens its own view. "Accept, Origin, Accept" gives "Accept, Origin".
    std::vector<std::string_view> seen;
    std::string out;
    while (!joined.empty()) {
      const std::size_t comma = joined.find(", ");
      const std::string_view name = joined.substr(0, comma);
      joined = comma == std::string_view::npos ? std::string_view() : joined.substr(comma + 2);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }

  std::vector<std::string> origins_;
  std::vector<std::string> methods_;
  std::vector<std::string> headers_;
};

}  // namespace

http::Middleware MakeCors(CorsPolicy policy) {
  // Shared so that copies of the middleware do not copy the policy.
  auto step = std::make_shared<const CorsStep>(std::move(policy));
  return [step](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) { (*step)(w, r, next); };
}

}  // namespace velk::app
