// A decoded request path through both cleaners: each result is absolute, has no "." or ".." segment, and cleans
// to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/static_files.hpp"
#include "platform/mux/clean_path.hpp"

namespace {

void Expect(bool condition) {
  if (!condition) std::abort();
}

bool HasDotSegment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string canonical = velk::mux::CanonicalPath(path);
  Expect(!canonical.empty() && canonical.front() == '/');
  Expect(!HasDotSegment(canonical));
  Expect(velk::mux::IsCanonicalPath(canonical));
  Expect(velk::mux::CanonicalPath(canonical) == canonical);
  Expect(velk::mux::IsCanonicalPath(path) == (path == canonical));

  const auto cleaned = velk::app::CleanPath(path);
  Expect(cleaned.has_value() == (path.find('\0') == std::string_view::npos));
  if (cleaned) {
    Expect(!cleaned->empty() && cleaned->front() == '/');
    Expect(cleaned->size() == 1 || cleaned->back() != '/');
    Expect(cleaned->find("//") == std::string::npos);
    Expect(!HasDotSegment(*cleaned));
    Expect(velk::app::CleanPath(*cleaned) == cleaned);
  }
  return 0;
}
