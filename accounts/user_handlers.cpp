/*
 * Answers the HTTP requests that list, add, show, change and remove users. Input passes through
 * the Checked helpers, which raise a 400 or return the value, and reaches users_ only after the
 * whole request has been accepted. Changes that affect what a user may do also go to sessions_, so
 * that sessions opened earlier do not outlive them.
 */
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.hpp"
#include "accounts/body.hpp"
#include "accounts/password_hash.hpp"
#include "accounts/user_name.hpp"
#include "module/errors/errors.hpp"
#include "module/id/record_id.hpp"
#include "module/repository/json_resp.hpp"

namespace velk::accounts {

namespace {

// The password never leaves: no reply holds it or its hash.
void WriteUser(json::Writer& out, const User& user) {
  out.BeginObject();
  out.Key("ID");
  out.Uint(user.id);
  out.Key("Name");
  out.String(user.name);
  out.Key("Role");
  out.String(RoleName(user.role));
  out.Key("Storages");
  // Null stands for every storage and [] for an empty grant, so a client can tell them apart.
  if (user.storages) {
    out.BeginArray();
    for (const std::uint64_t id : *user.storages) out.Uint(id);
    out.EndArray();
  } else {
    out.Null();
  }
  out.Key("CreatedAt");
  out.Timestamp(user.created_at);
  out.Key("UpdatedAt");
  out.Timestamp(user.updated_at);
  out.EndObject();
}

void AnswerUser(http::ResponseWriter& w, const User& user, bool indent) {
  repository::JSONStream stream(w, indent);
  WriteUser(stream.Writer(), user);
  stream.Finish();
}

std::string CheckedName(const std::string& name) {
  if (const auto why = WhyNotUserName(name)) errors::RaiseStatus(400, "invalid Name: " + *why);
  return name;
}

std::string CheckedPassword(const std::string& password) {
  if (password.empty()) errors::RaiseStatus(400, "invalid Password: is empty");
  // The message repeats the value of kMaxPasswordBytes and must change with it.
  if (password.size() > kMaxPasswordBytes) errors::RaiseStatus(400, "invalid Password: longer than 4096 bytes");
  return password;
}

Role CheckedRole(const std::string& text) {
  const auto role = ParseRole(text);
  if (!role) errors::RaiseStatus(400, "invalid Role: must be \"admin\" or \"viewer\"");
  return *role;
}

void CheckStored(const sql::DbError& err) {
  // Tested before the general case, which would report a taken name as a database failure. The
  // unique key ignores case, so adding "Anna" next to "anna" ends here too, as does renaming to
  // it.
  if (err.number == kDuplicateKey) errors::RaiseStatus(409, "a user with this name exists");
  if (err) errors::HandleError(errors::ErrDatabase, err.error);
}

}  // namespace

User Accounts::LoadUser(const http::Request& r) const {
  const std::uint64_t id = id::RecordIDOrNotFound(r.Var("userID"));
  auto user = errors::CheckedDatabase(users_.FindByID(id));
  if (!user) errors::RaiseStatus(404, "user " + std::to_string(id) + " not found");
  return std::move(*user);
}

void Accounts::ListUsers(http::ResponseWriter& w, http::Request&) const {
  const std::vector<User> users = errors::CheckedDatabase(users_.List());
  repository::JSONStream stream(w, indent_);
  stream.Writer().BeginArray();
  for (const User& user : users) WriteUser(stream.Writer(), user);
  stream.Writer().EndArray();
  stream.Finish();
}

void Accounts::AddUser(http::ResponseWriter& w, http::Request& r) const {
  const auto body = ReadObject(r.body);
  User user;
  const auto name = TextField(body, "Name");
  if (!name) errors::RaiseStatus(400, "missing Name");
  user.name = CheckedName(*name);
  const auto role = TextField(body, "Role");
  if (!role) errors::RaiseStatus(400, "missing Role");
  user.role = CheckedRole(*role);
  // Without this field storages stays nullopt, which grants every storage.
  if (auto storages = StoragesField(body)) user.storages = std::move(*storages);
  const auto password = TextField(body, "Password");
  if (!password) errors::RaiseStatus(400, "missing Password");
  // Hashing comes after all the other checks, so a request refused for its name or role never gets
  // that far.
  user.password_hash = Hash(CheckedPassword(*password));
  // Add sets the id and both times on user, which the Location header and the reply then use.
  CheckStored(users_.Add(user));
  w.Header().set("Location", "/api/v1/users/" + std::to_string(user.id));
  w.WriteHeader(201);
  AnswerUser(w, user, indent_);
}

void Accounts::GetUser(http::ResponseWriter& w, http::Request& r) const { AnswerUser(w, LoadUser(r), indent_); }

void Accounts::PatchUser(http::ResponseWriter& w, http::Request& r) const {
  // Update writes all the editable columns, so the change starts from the stored row and fields
  // missing from the body keep their values. An unknown ID is a 404 before the body is looked at.
  User user = LoadUser(r);
  const auto body = ReadObject(r.body);
  const auto name = TextField(body, "Name");
  const auto role = TextField(body, "Role");
  const auto storages = StoragesField(body);
  const auto password = TextField(body, "Password");
  // Only the local copy changes here; a refusal in any of these checks leaves the table as it was.
  if (name) user.name = CheckedName(*name);
  if (role) user.role = CheckedRole(*role);
  if (storages) user.storages = *storages;
  if (password) user.password_hash = Hash(CheckedPassword(*password));
  CheckStored(users_.Update(user));
  // A new password ends every session of the old one; a changed role or grant takes effect at once here.
  if (password || role || storages) errors::CheckedDatabase(sessions_.EndAllOf(user.id));
  // The reply shows the row as stored. If it was removed in the meantime, the local copy is sent
  // instead.
  AnswerUser(w, errors::CheckedDatabase(users_.FindByID(user.id)).value_or(user), indent_);
}

void Accounts::RemoveUser(http::ResponseWriter& w, http::Request& r) const {
  const User user = LoadUser(r);
  errors::CheckedDatabase(users_.Remove(user.id));
  // Remove deletes the session rows, but SessionStore also remembers recent look-ups in memory, so
  // it has to be told as well.
  errors::CheckedDatabase(sessions_.EndAllOf(user.id));
  w.WriteHeader(204);
}

}  // namespace velk::accounts
