/*
 * Reads an HTTP date by trying three fixed layouts in turn and converting the first that fits to
 * seconds since 1970. An attempt is a chain of scanner steps joined by &&, so the first mismatch
 * ends it and the next layout starts again on the full text. Numbers are range-checked after a
 * layout has matched, and a value out of range then ends the parse without trying the others.
 */
#include "platform/http/http_date.hpp"

#include <array>

#include "platform/time/time.hpp"

namespace velk::http {

namespace {

constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Consumes text from the front. A single failed literal or number leaves the text as it was, but a
// failed chain has already eaten its earlier parts, so each layout needs a fresh scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool Literal(std::string_view lit) {
    if (text_.substr(0, lit.size()) != lit) return false;
    text_.remove_prefix(lit.size());
    return true;
  }
  // Stops after `max` digits even if more follow; the literal expected next then fails, which is
  // how "1994" is refused as a two-digit year.
  bool Digits(std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    out = 0;
    while (n < max && n < text_.size() && text_[n] >= '0' && text_[n] <= '9') out = out * 10 + (text_[n++] - '0');
    if (n < min) return false;
    text_.remove_prefix(n);
    return true;
  }
  bool Month(int& out) {
    for (std::size_t i = 0; i < time::kShortMonthNames.size(); ++i)
      if (Literal(time::kShortMonthNames[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    return false;
  }
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& words) {
    for (auto word : words)
      if (Literal(word)) return true;
    return false;
  }
  bool Clock(int& h, int& m, int& s) {
    return Digits(2, 2, h) && Literal(":") && Digits(2, 2, m) && Literal(":") && Digits(2, 2, s);
  }
  bool Done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

std::optional<std::int64_t> ToUnix(int year, int month, int day, int h, int m, int s) {
  // Month comes from the name table and the numbers carry no sign, so these limits suffice here.
  // Second 60 admits a leap second: 23:59:60 gives the same result as the next midnight.
  if (day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  return time::DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Scanner in(text);
    if (in.OneOf(time::kShortDayNames) && in.Literal(", ") && in.Digits(2, 2, day) && in.Literal(" ") &&
        in.Month(month) && in.Literal(" ") && in.Digits(4, 4, year) && in.Literal(" ") && in.Clock(h, m, s) &&
        in.Literal(" GMT") && in.Done())
      return ToUnix(year, month, day, h, m, s);
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Scanner in(text);
    // The two-digit year pivots at 70: "94" becomes 1994 and "69" becomes 2069.
    if (in.OneOf(kLongDays) && in.Literal(", ") && in.Digits(2, 2, day) && in.Literal("-") && in.Month(month) &&
        in.Literal("-") && in.Digits(2, 2, year) && in.Literal(" ") && in.Clock(h, m, s) && in.Literal(" GMT") &&
        in.Done())
      return ToUnix(year + (year < 70 ? 2000 : 1900), month, day, h, m, s);
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Scanner in(text);
    // A one-digit day is padded with a second blank, so that blank is optional and the day may
    // have one digit.
    if (in.OneOf(time::kShortDayNames) && in.Literal(" ") && in.Month(month) && in.Literal(" ") &&
        (in.Literal(" ") || true) && in.Digits(1, 2, day) && in.Literal(" ") && in.Clock(h, m, s) && in.Literal(" ") &&
        in.Digits(4, 4, year) && in.Done())
      return ToUnix(year, month, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace velk::http
