#include "app/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/per_thread.hpp"
#include "platform/http/file_server.hpp"
#include "platform/io/unique_fd.hpp"
#include "platform/url/path.hpp"

namespace velk::app {
namespace {

using io::UniqueFd;
using Clock = StaticLookupCache::Clock;

constexpr std::string_view kIndexFile = "index.html";

// O_NONBLOCK so that a FIFO under the directory cannot stall the connection in open(2); it changes nothing for
// regular files.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void RedirectToDirectory(http::ResponseWriter& w, const http::Request& r, const std::string& cleaned) {
  const std::string location = url::EncodePath(cleaned == "/" ? cleaned : cleaned + "/");
  w.Header().set("Location", location);
  const bool get = r.method == "GET";
  w.Header().set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(302);
  if (get) w.Write("<a href=\"" + EscapeHTML(location) + "\">Found</a>.\n\n");
}

// Errors that say what the directory holds; any other failure (descriptors exhausted, say) may pass at once.
bool SaysWhatIsThere(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

// What the directory holds for one request path, looked up afresh.
struct Found {
  StaticLookup lookup;
  struct stat st {};    // the served file's status, when there is one
  bool lasting = true;  // worth remembering: the answer came from the directory, not from a passing failure
};

Found LookUp(const std::string& directory, const std::string& cleaned, const std::string& request_path) {
  Found found;
  std::string name = directory + cleaned;
  // stat(2) before open(2): a path that names nothing needs no descriptor, and allocating one takes the process's
  // descriptor-table lock that every event loop shares.
  if (::stat(name.c_str(), &found.st) != 0) {
    found.lasting = SaysWhatIsThere(errno);
    return found;
  }
  UniqueFd fd(::open(name.c_str(), kOpenFlags));
  if (!fd.valid() || ::fstat(fd.get(), &found.st) != 0) {
    found.lasting = false;
    return found;
  }
  if (S_ISDIR(found.st.st_mode)) {
    if (!request_path.ends_with('/')) {
      found.lookup.kind = StaticLookup::Kind::kRedirect;
      return found;
    }
    UniqueFd index(::openat(fd.get(), kIndexFile.data(), kOpenFlags));
    if (!index.valid()) {
      found.lasting = SaysWhatIsThere(errno);
      return found;
    }
    if (::fstat(index.get(), &found.st) != 0) {
      found.lasting = false;
      return found;
    }
    if (!S_ISREG(found.st.st_mode)) return found;
    if (!name.ends_with('/')) name.push_back('/');
    name.append(kIndexFile);
    fd = std::move(index);
  } else if (!S_ISREG(found.st.st_mode)) {
    // Devices, FIFOs and sockets are not content to serve.
    return found;
  }
  found.lookup.kind = StaticLookup::Kind::kServe;
  found.lookup.file = std::make_shared<const StaticFile>(StaticFile{std::move(fd), std::move(name)});
  return found;
}

class StaticFiles {
 public:
  StaticFiles(std::string directory, StaticFilesOptions options)
      : directory_(std::move(directory)),
        now_(std::move(options.now)),
        caches_([limits = options.cache] { return StaticLookupCache(limits); }) {}

  void Serve(http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    if (r.method != "GET" && r.method != "HEAD") return next(w, r);
    const Clock::time_point now = now_();
    StaticLookup lookup;
    bool kept = caches_.With([&](StaticLookupCache& cache) {
      const StaticLookup* found = cache.Find(r.path, now);
      if (found != nullptr) lookup = *found;
      return found != nullptr;
    });
    struct stat st {};
    // A kept file is read afresh, so a change in place shows at once; one removed or replaced since has no name
    // left, and its path is looked up again.
    if (kept && lookup.kind == StaticLookup::Kind::kServe)
      kept = ::fstat(lookup.file->fd.get(), &st) == 0 && st.st_nlink > 0;
    if (!kept) {
      const auto cleaned = CleanPath(r.path);
      if (!cleaned) return next(w, r);
      Found found = LookUp(directory_, *cleaned, r.path);
      caches_.With([&](StaticLookupCache& cache) {
        if (found.lasting) {
          cache.Store(r.path, found.lookup, now);
        } else {
          cache.Forget(r.path);
        }
      });
      lookup = std::move(found.lookup);
      st = found.st;
    }

    switch (lookup.kind) {
      case StaticLookup::Kind::kPassOn:
        return next(w, r);
      case StaticLookup::Kind::kRedirect:
        if (const auto cleaned = CleanPath(r.path)) return RedirectToDirectory(w, r, *cleaned);
        return next(w, r);
      case StaticLookup::Kind::kServe:
        // `lookup` holds the file open until the reply is written, whatever the cache drops meanwhile.
        return http::ServeContent(w, r, lookup.file->name, lookup.file->fd.get(),
                                  static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
    }
  }

 private:
  std::string directory_;
  std::function<Clock::time_point()> now_;
  PerThread<StaticLookupCache> caches_;
};

}  // namespace

std::optional<std::string> CleanPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return url::CleanPath(path);
}

http::Middleware MakeStaticFiles(std::string directory, StaticFilesOptions options) {
  auto step = std::make_shared<StaticFiles>(std::move(directory), std::move(options));
  return [step = std::move(step)](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    step->Serve(w, r, next);
  };
}

}  // namespace velk::app
