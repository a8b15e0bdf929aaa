#include "media/decode.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <sys/stat.h>
#include <vips/vips.h>

#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "media/decode/av.hpp"
#include "media/decode/av_input.hpp"
#include "media/decode/image.hpp"
#include "media/decode/loaders.hpp"
#include "media/decode/vips_handle.hpp"
#include "media/decode/warm_up.hpp"

namespace velk::media {
namespace {

constexpr char kNotMedia[] = "not an image, video, audio or PDF file";
constexpr int kMaxEdge = 4096;

/// Why `fd` cannot be decoded at all (not a regular file, empty), or nothing.
std::optional<std::string> UnfitFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "the file could not be read";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size == 0) return "empty file";
  return std::nullopt;
}

/// The libvips loader that reads `fd`'s contents, when it is one velk accepts.
std::optional<std::string> ImageLoader(int fd) {
  auto source = decode::SourceFromStart(fd);
  std::string loader = decode::LoaderNickname(source ? vips_foreign_find_load_source(source.get()) : nullptr);
  vips_error_clear();
  if (!decode::IsAcceptedLoader(loader)) return std::nullopt;
  return loader;
}

}  // namespace

void PrepareDecoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velk") != 0) {
      vips_error_clear();
      return;
    }
    // One job at a time per worker, and nothing kept between jobs.
    vips_concurrency_set(1);
    // The threads libvips starts for a job wait for the next one instead of ending and being started again.
    g_thread_pool_set_max_unused_threads(-1);
    g_thread_pool_set_max_idle_time(0);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Loaders libvips itself marks as unfit for untrusted input stay off; PDF goes through poppler in the worker's
    // confinement, as the photo formats do.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoadPdfSource", FALSE);
    // A library's complaint about a file ends up in the job's reason, not on the worker's standard error.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    av_log_set_level(AV_LOG_QUIET);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    // Loads what the libraries load lazily (codec tables, poppler's fonts) while files may still be opened.
    decode::WarmUp();
  });
}

FactsOutcome DecodeFacts(int fd, std::int64_t /*file_type*/) {
  if (auto unfit = UnfitFile(fd)) return {DecodeStatus::kUnreadable, *unfit, {}};
  if (auto loader = ImageLoader(fd)) return decode::ImageFacts(fd, *loader);
  decode::AvInput input(fd);
  switch (input.Open()) {
    case decode::AvInput::Opened::kYes:
      return decode::AvFacts(input, fd);
    case decode::AvInput::Opened::kFailed:
      return {DecodeStatus::kUnreadable, input.reason(), {}};
    case decode::AvInput::Opened::kNotMedia:
      break;
  }
  return {DecodeStatus::kUnsupported, kNotMedia, {}};
}

ThumbnailOutcome DecodeThumbnail(int fd, std::int64_t /*file_type*/, int longest_edge, ThumbnailFormat format) {
  if (longest_edge < 1 || longest_edge > kMaxEdge) {
    return {DecodeStatus::kUnreadable, "thumbnail size out of range", {}, 0, 0};
  }
  if (auto unfit = UnfitFile(fd)) return {DecodeStatus::kUnreadable, *unfit, {}, 0, 0};
  if (auto loader = ImageLoader(fd)) return decode::ImageThumbnail(fd, *loader, longest_edge, format);
  decode::AvInput input(fd);
  switch (input.Open()) {
    case decode::AvInput::Opened::kYes:
      return decode::AvThumbnail(input, longest_edge, format);
    case decode::AvInput::Opened::kFailed:
      return {DecodeStatus::kUnreadable, input.reason(), {}, 0, 0};
    case decode::AvInput::Opened::kNotMedia:
      break;
  }
  return {DecodeStatus::kUnsupported, kNotMedia, {}, 0, 0};
}

}  // namespace velk::media
