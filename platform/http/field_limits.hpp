#pragma once

#include <cstddef>

namespace velk::http {

/// The longest name or value that a header field store (Beast's `fields`) holds; a longer one throws.
inline constexpr std::size_t kMaxFieldValueBytes = 65533;

}  // namespace velk::http
