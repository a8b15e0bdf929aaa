#include "media/decode/vips_handle.hpp"

#include <unistd.h>

#include "media/decode/reason.hpp"

namespace velk::media::decode {

VipsHandle<VipsSource> SourceFromStart(int fd) {
  // The duplicate shares the file offset, and libvips reads from where it stands.
  ::lseek(fd, 0, SEEK_SET);
  return VipsHandle<VipsSource>(vips_source_new_from_descriptor(fd));
}

std::string TakeVipsError(const std::string& fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  return OneLine(text, fallback);
}

}  // namespace velk::media::decode
