/*
 * Answers the HTTP requests for share links: listing, creating and revoking them as JSON, and
 * opening one as an HTML page. A create request has its target checked against the live rows
 * before shares_ stores it and returns the token, which goes out in that one reply. The page
 * handler looks the token up on each request and passes the front end's file through PageForShare.
 * Refusals leave through errors::RaiseStatus, and the code after those calls relies on it not
 * returning.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accounts/accounts.hpp"
#include "accounts/body.hpp"
#include "accounts/share_page.hpp"
#include "module/access/access.hpp"
#include "module/errors/errors.hpp"
#include "module/id/record_id.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/io/unique_fd.hpp"

namespace velk::accounts {

namespace {

constexpr std::string_view kGonePage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Link not available</title></head>\n"
    "<body><h1>Link not available</h1><p>This share link has expired or was revoked.</p></body></html>\n";

// The front end's page, read whole; empty when it cannot be read.
std::string ReadPage(const std::string& path) {
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The limit is 4 * 1048576 = 4194304 bytes. A longer page gives the same empty result as one
    // that cannot be opened, which sharePage turns into a 404.
    if (text.size() > (4u << 20)) return {};
  }
  return text;
}

void WriteShare(json::Writer& out, const Share& share, const std::string* token) {
  out.BeginObject();
  out.Key("ID");
  out.Uint(share.id);
  // Only a share just created has a token to show. The table keeps a hash, so the list passes
  // nullptr and its entries have no URL.
  if (token != nullptr) {
    out.Key("URL");
    out.String("/s/" + *token);
  }
  out.Key("FileID");
  if (share.file_id != 0)
    out.Uint(share.file_id);
  else
    out.Null();
  out.Key("StorageID");
  if (share.storage_id != 0)
    out.Uint(share.storage_id);
  else
    out.Null();
  out.Key("Path");
  // The test is on file_id, not on an empty path: "" is a real value here, the top folder of a
  // storage, and must not turn into null.
  if (share.file_id == 0)
    out.String(share.path);
  else
    out.Null();
  out.Key("CreatedAt");
  out.Timestamp(share.created_at);
  out.Key("ExpiresAt");
  if (share.expires_at)
    out.Timestamp(*share.expires_at);
  else
    out.Null();
  out.EndObject();
}

std::optional<std::uint64_t> IDField(const boost::json::object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  std::uint64_t id = 0;
  // A negative number, a string or a null leaves id at 0 and is refused below. Without the sign
  // test, -1 would wrap to a huge unsigned ID.
  if (it->value().is_uint64())
    id = it->value().as_uint64();
  else if (it->value().is_int64() && it->value().as_int64() > 0)
    id = static_cast<std::uint64_t>(it->value().as_int64());
  if (id == 0 || id > 4294967295u)
    errors::RaiseStatus(400, "invalid " + std::string(key) + ": an ID from 1 to 4294967295");
  return id;
}

}  // namespace

bool Accounts::IsLive(const char* table, std::uint64_t id) const {
  sql::ResultSet out;
  // A table name cannot be a bound parameter, so it is spliced into the text and has to be a fixed
  // name from the code, as "files" and "storages" are below.
  const std::string text = std::string("SELECT id FROM `") + table + "` WHERE id = ? AND deleted_at IS NULL";
  errors::HandleError(errors::ErrDatabase, pool_.Execute(text, {sql::Value(id)}, out).error);
  return !out.rows.empty();
}

void Accounts::sharesIndex(http::ResponseWriter& w, http::Request& r) const {
  RequireEnabled();
  if (r.method == "GET") {
    const std::vector<Share> shares = errors::CheckedDatabase(shares_.List());
    repository::JSONStream stream(w, indent_);
    stream.Writer().BeginArray();
    for (const Share& share : shares) WriteShare(stream.Writer(), share, nullptr);
    stream.Writer().EndArray();
    stream.Finish();
    return;
  }
  const auto body = ReadObject(r.body);
  Share share;
  const auto file = IDField(body, "FileID");
  const auto storage = IDField(body, "StorageID");
  const auto path = TextField(body, "Path");
  // Equal means both or neither was given. Past this line exactly one is set, which is why the
  // else branch may dereference storage unchecked.
  if (file.has_value() == storage.has_value()) errors::RaiseStatus(400, "give either FileID or StorageID and Path");
  if (file) {
    if (path) errors::RaiseStatus(400, "a file share takes no Path");
    if (!IsLive("files", *file)) errors::RaiseStatus(422, "file " + std::to_string(*file) + " not found");
    share.file_id = *file;
  } else {
    if (!IsLive("storages", *storage)) errors::RaiseStatus(422, "storage " + std::to_string(*storage) + " not found");
    share.storage_id = *storage;
    share.path = path.value_or("");
    if (const auto why = WhyNotSharedFolder(share.path)) errors::RaiseStatus(400, "invalid Path: " + *why);
  }
  std::optional<std::int64_t> expires_in;
  if (const auto it = body.find("ExpiresIn"); it != body.end() && !it->value().is_null()) {
    const bool whole = it->value().is_int64() || it->value().is_uint64();
    // An unsigned value that is not held as int64 becomes 0 here and so fails the range check,
    // with no cast that could wrap. The message below spells out both limits and must change with
    // kShortestShare and kLongestShare.
    const std::int64_t seconds = it->value().is_int64() ? it->value().as_int64() : 0;
    if (!whole || seconds < kShortestShare || seconds > kLongestShare)
      errors::RaiseStatus(400, "invalid ExpiresIn: seconds from 3600 to 31536000, or null for none");
    expires_in = seconds;
  }
  if (const access::Access* caller = access::Of(r)) share.created_by = caller->user_id;
  const std::string token = errors::CheckedDatabase(shares_.Create(share, expires_in));
  // Create has filled in share.id by now. Headers and status go first, before the stream starts
  // the body.
  w.Header().set("Location", "/api/v1/shares/" + std::to_string(share.id));
  w.Header().set("Cache-Control", "no-store");
  w.WriteHeader(201);
  repository::JSONStream stream(w, indent_);
  WriteShare(stream.Writer(), share, &token);
  stream.Finish();
}

void Accounts::sharesSingle(http::ResponseWriter& w, http::Request& r) const {
  RequireEnabled();
  const std::uint64_t id = id::RecordIDOrNotFound(r.Var("shareID"));
  if (!errors::CheckedDatabase(shares_.Remove(id)))
    errors::RaiseStatus(404, "share " + std::to_string(id) + " not found");
  w.WriteHeader(204);
}

void Accounts::sharePage(http::ResponseWriter& w, http::Request& r) const {
  // The token is in the path: no page it leads to may pass it on.
  w.Header().set("Referrer-Policy", "no-referrer");
  w.Header().set("Cache-Control", "no-store");
  w.Header().set("Content-Type", "text/html; charset=utf-8");
  // When accounts are disabled the && stops before the look-up, and the visitor gets the same page
  // as for an unknown token.
  const bool live = options_.enabled && errors::CheckedDatabase(shares_.Find(r.Var("token"))).has_value();
  std::string page;
  // The path is captured by copy, so the job does not reach back into this object.
  if (live) page = hashing_->Run([path = page_path_] { return PageForShare(ReadPage(path)); });
  if (page.empty()) {
    w.WriteHeader(404);
    w.Write(kGonePage);
    return;
  }
  w.Write(page);
}

}  // namespace velk::accounts
