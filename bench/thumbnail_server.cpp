// The service as velk serves it, on a port of the caller's choosing, with a decoder that hands back the bytes of one
// image file for every thumbnail and empty facts at once: the media benchmarks measure the serving and gathering
// paths, not decoding. VELK_BENCH_NO_DECODER=1 serves without a decoder, as velk does.
//   VELK_BENCH_IMAGE=<file> velk_thumbnail_server <port>   (the VELK_* settings as for velk)

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/database.hpp"
#include "app/service.hpp"
#include "app/settings.hpp"
#include "media/decoder.hpp"
#include "platform/http/server.hpp"

namespace {

class OneImageDecoder final : public velk::media::Decoder {
 public:
  explicit OneImageDecoder(std::string image) : image_(std::move(image)) {}
  velk::media::FactsOutcome ReadFacts(int, std::int64_t) override { return {}; }
  velk::media::ThumbnailOutcome MakeThumbnail(int, std::int64_t, int longest_edge,
                                              velk::media::ThumbnailFormat) override {
    velk::media::ThumbnailOutcome out;
    out.image = image_;
    out.width = longest_edge;
    out.height = longest_edge;
    return out;
  }

 private:
  std::string image_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace velk;
  const char* image_path = std::getenv("VELK_BENCH_IMAGE");
  if (argc != 2 || image_path == nullptr) {
    std::cerr << "usage: VELK_BENCH_IMAGE=<file> velk_thumbnail_server <port>\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::ostringstream image;
  image << std::ifstream(image_path, std::ios::binary).rdbuf();
  OneImageDecoder decoder(image.str());

  const auto read = app::ReadSettings([](const char* name) { return std::getenv(name); });
  if (!read) {
    std::cerr << read.error().Message() << "\n";
    return 1;
  }
  auto opened = app::OpenDatabase(read.value());
  if (!opened) return 1;
  const char* without = std::getenv("VELK_BENCH_NO_DECODER");
  const bool with_decoder = without == nullptr || std::string(without) != "1";
  auto made = app::Service::Make(read.value(), &opened.value()->Mapper(), &opened.value()->Pool(),
                                 with_decoder ? &decoder : nullptr);
  if (!made) {
    std::cerr << made.error().Message() << "\n";
    return 1;
  }
  app::Service& service = *made.value();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  http::ServerOptions options = app::ServerOptionsFor(read.value(), files.rlim_cur);
  options.observer = &service.Metrics();
  http::Server server([&service](http::ResponseWriter& w, http::Request& r) { service.ServeHTTP(w, r); }, options);
  if (const auto listening = server.Listen(std::string("127.0.0.1:") + argv[1]); !listening) {
    std::cerr << listening.error().Message() << "\n";
    return 1;
  }
  const auto served = server.Serve();
  return served ? 0 : 1;
}
