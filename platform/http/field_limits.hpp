#pragma once

#include <cstddef>

namespace velk::http {

/// The longest name or value that a header field store (Beast's `fields`) holds; a longer one throws.
inline constexpr std::size_t kMaxFieldValueBytes = 65533;

/// A header section (or a trailer section) with more fields than this is answered 431: each field costs a node
/// in the field store, however short it is.
inline constexpr std::size_t kMaxFieldCount = 200;

}  // namespace velk::http
