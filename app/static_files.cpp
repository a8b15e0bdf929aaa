#include "app/static_files.hpp"

#include "platform/http/file_server.hpp"
#include "platform/io/unique_fd.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::app {
namespace {

using io::UniqueFd;

constexpr std::string_view kIndexFile = "index.html";

// O_NONBLOCK so that a FIFO under the directory cannot stall the connection in open(2); it changes nothing for
// regular files.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Keeps the bytes that may stand in a URL path as they are and percent-encodes the rest (non-ASCII bytes, controls,
// and the bytes that would change what the path means: "%", "?", "#", "\", blanks, quotes).
std::string EncodePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void RedirectToDirectory(http::ResponseWriter& w, const http::Request& r, const std::string& cleaned) {
  const std::string location = EncodePath(cleaned == "/" ? cleaned : cleaned + "/");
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
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (const auto& segment : segments) {
    cleaned.push_back('/');
    cleaned.append(segment);
  }
  if (cleaned.empty()) cleaned.push_back('/');
  return cleaned;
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
