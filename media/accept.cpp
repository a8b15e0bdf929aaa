/*
 * Weighs an HTTP Accept header against a media type and picks the thumbnail format from the
 * result. The header is cut at commas into ranges and each range at semicolons into parameters, of
 * which only q has an effect. FormatFor scans the header for WebP and, if WebP is acceptable at
 * all, again for JPEG. No state is kept between calls.
 */
#include "media/accept.hpp"

#include "platform/ascii/ascii.hpp"

namespace velk::media {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii::ToLower(a[i]) != ascii::ToLower(b[i])) return false;
  return true;
}

// RFC 9110 qvalue: "0" or "1" with up to three decimals; anything else is no valid weight (the range is skipped).
bool ParseQuality(std::string_view text, int& out) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return false;
  // Counted in thousandths to stay with integers: "0.85" gives 0 + 8*100 + 5*10 = 850.
  int value = (text[0] - '0') * 1000;
  if (text.size() > 1) {
    if (text[1] != '.' || text.size() > 5) return false;
    int scale = 100;
    for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return false;
      value += (text[i] - '0') * scale;
    }
  }
  // Catches a 1 with a non-zero fraction, such as "1.5" = 1500. The caller's value is written only
  // on success.
  if (value > 1000) return false;
  out = value;
  return true;
}

}  // namespace

int AcceptQuality(std::string_view accept, std::string_view type) {
  if (Trim(accept).empty()) return 1000;
  const auto slash = type.find('/');
  const std::string_view main_type = type.substr(0, slash);
  int best_specificity = -1;
  int best = 0;
  while (true) {
    const auto comma = accept.find(',');
    std::string_view element = accept.substr(0, comma);
    const auto semicolon = element.find(';');
    const std::string_view range = Trim(element.substr(0, semicolon));
    int quality = 1000;
    bool valid = !range.empty();
    for (std::string_view params = semicolon == std::string_view::npos ? "" : element.substr(semicolon + 1);
         valid && !params.empty();) {
      const auto next = params.find(';');
      const std::string_view param = Trim(params.substr(0, next));
      const auto eq = param.find('=');
      if (eq != std::string_view::npos && EqualFolded(Trim(param.substr(0, eq)), "q"))
        valid = ParseQuality(Trim(param.substr(eq + 1)), quality);
      if (next == std::string_view::npos) break;
      params.remove_prefix(next + 1);
    }
    int specificity = -1;
    if (valid) {
      if (EqualFolded(range, type)) {
        specificity = 2;
      } else if (range.size() == main_type.size() + 2 && EqualFolded(range.substr(0, main_type.size()), main_type) &&
                 range.substr(main_type.size()) == "/*") {
        specificity = 1;
      } else if (range == "*/*") {
        specificity = 0;
      }
    }
    if (specificity > best_specificity) {
      best_specificity = specificity;
      best = quality;
    }
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return best;
}

ThumbnailFormat FormatFor(std::string_view accept) {
  const int webp = AcceptQuality(accept, "image/webp");
  // A tie goes to WebP; "image/jpeg, image/webp;q=0.8" gives 800 against 1000 and so JPEG.
  if (webp > 0 && webp >= AcceptQuality(accept, "image/jpeg")) return ThumbnailFormat::kWebp;
  return ThumbnailFormat::kJpeg;
}

}  // namespace velk::media
