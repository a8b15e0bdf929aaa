// A decoded request path through both cleaners: each result is absolute, has no "." or ".." segment, and cleans
// to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/static_files.hpp"
#include "platform/mux/clean_path.hpp"
#include "platform/url/path.hpp"

namespace {

// Aborts instead of using assert, so the checks survive NDEBUG and libFuzzer reports the failing
// input as a crash.
void Expect(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string canonical = velk::mux::CanonicalPath(path);
  Expect(!canonical.empty() && canonical.front() == '/');
  Expect(!velk::url::HasDotSegment(canonical));
  Expect(velk::mux::IsCanonicalPath(canonical));
  Expect(velk::mux::CanonicalPath(canonical) == canonical);
  // The predicate must agree with the cleaner: a path is canonical exactly when cleaning leaves it
  // unchanged.
  Expect(velk::mux::IsCanonicalPath(path) == (path == canonical));

  const auto cleaned = velk::app::CleanPath(path);
  // A NUL byte is the sole ground for refusal; even an empty path must yield a result.
  Expect(cleaned.has_value() == (path.find('\0') == std::string_view::npos));
  if (cleaned) {
    Expect(!cleaned->empty() && cleaned->front() == '/');
    // Only the root "/" may end in a slash, which is not demanded of the canonical form above.
    Expect(cleaned->size() == 1 || cleaned->back() != '/');
    Expect(cleaned->find("//") == std::string::npos);
    Expect(!velk::url::HasDotSegment(*cleaned));
    Expect(velk::app::CleanPath(*cleaned) == cleaned);
  }
  return 0;
}
