#include "media/decode/loaders.hpp"

#include <array>

namespace velk::media::decode {
namespace {

constexpr std::array<std::string_view, 8> kAcceptedLoaders = {"jpegload", "pngload",  "webpload", "gifload",
                                                              "tiffload", "heifload", "jxlload",  "pdfload"};

}  // namespace

bool IsAcceptedLoader(std::string_view loader) {
  for (std::string_view accepted : kAcceptedLoaders) {
    // "jpegload_source", "jpegload_buffer": the same loader over another input.
    if (loader.substr(0, accepted.size()) == accepted &&
        (loader.size() == accepted.size() || loader[accepted.size()] == '_')) {
      return true;
    }
  }
  return false;
}

bool IsPdfLoader(std::string_view loader) { return loader.substr(0, 7) == "pdfload"; }

}  // namespace velk::media::decode
