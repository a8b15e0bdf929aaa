#include "app/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/http/file_server.hpp"
#include "platform/io/unique_fd.hpp"
#include "platform/url/path.hpp"

namespace velk::app {
namespace {

using io::UniqueFd;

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

void ServeOpenFile(http::ResponseWriter& w, const http::Request& r, const std::string& name, const UniqueFd& fd,
                   const struct stat& st) {
  http::ServeContent(w, r, name, fd.get(), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
}

}  // namespace

std::optional<std::string> CleanPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return url::CleanPath(path);
}

http::Middleware MakeStaticFiles(std::string directory) {
  return [directory = std::move(directory)](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    if (r.method != "GET" && r.method != "HEAD") return next(w, r);
    const auto cleaned = CleanPath(r.path);
    if (!cleaned) return next(w, r);

    std::string name = directory + *cleaned;
    struct stat st {};
    // Most requests name no file here; stat(2) says so without taking a descriptor, and allocating one takes the
    // process's descriptor-table lock that every connection thread shares.
    if (::stat(name.c_str(), &st) != 0) return next(w, r);
    const UniqueFd fd(::open(name.c_str(), kOpenFlags));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return next(w, r);

    if (S_ISDIR(st.st_mode)) {
      if (!r.path.ends_with('/')) return RedirectToDirectory(w, r, *cleaned);
      const UniqueFd index(::openat(fd.get(), kIndexFile.data(), kOpenFlags));
      struct stat index_st {};
      if (!index.valid() || ::fstat(index.get(), &index_st) != 0 || !S_ISREG(index_st.st_mode)) return next(w, r);
      if (!name.ends_with('/')) name.push_back('/');
      name.append(kIndexFile);
      return ServeOpenFile(w, r, name, index, index_st);
    }
    // Devices, FIFOs and sockets are not content to serve.
    if (!S_ISREG(st.st_mode)) return next(w, r);
    ServeOpenFile(w, r, name, fd, st);
  };
}

}  // namespace velk::app
