#pragma once

#include <vips/vips.h>

#include <memory>
#include <string>

namespace velk::media::decode {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};

/// An owned reference to a libvips object (image, source), dropped with g_object_unref.
template <typename T>
using VipsHandle = std::unique_ptr<T, GObjectUnref>;

/// A libvips source over `fd` from its first byte; libvips reads a duplicate of the descriptor, `fd` stays the
/// caller's.
VipsHandle<VipsSource> SourceFromStart(int fd);

/// libvips' last error as one short line (its error buffer is cleared), or `fallback` when it gave none.
std::string TakeVipsError(const std::string& fallback);

}  // namespace velk::media::decode
