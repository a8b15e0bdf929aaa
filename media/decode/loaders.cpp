/*
 * Decides which libvips loaders are used, comparing nicknames by their base name so that file,
 * source and buffer variants count as one.
 */
#include "media/decode/loaders.hpp"

#include <vips/vips.h>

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

std::string LoaderNickname(const char* class_name) {
  if (class_name == nullptr) return {};
  const GType type = g_type_from_name(class_name);
  // An unregistered class or a missing nickname ends as an empty string, which IsAcceptedLoader
  // refuses.
  const char* nickname = type != 0 ? vips_nickname_find(type) : nullptr;
  return nickname != nullptr ? nickname : "";
}

bool IsPdfLoader(std::string_view loader) { return loader.substr(0, 7) == "pdfload"; }

}  // namespace velk::media::decode
