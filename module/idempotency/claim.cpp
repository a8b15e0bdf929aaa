/*
 * Lets a repeated create request receive its first reply instead of running twice. The constructor
 * checks the key, looks for a stored reply and, finding none, holds the key until the destructor
 * releases it. RecordIn must come before Answer when the create makes a record, because it decides
 * whether Answer adds a body to an existing row or inserts a whole one. Without a key, key_ stays
 * empty and the methods fall through to plain behaviour.
 */
#include "module/idempotency/claim.hpp"

#include <sodium.h>

#include <utility>

#include "module/errors/errors.hpp"
#include "module/idempotency/captured_reply.hpp"
#include "module/idempotency/idempotency_key.hpp"

namespace velk::idempotency {

namespace {

// What makes two requests the same: method, target and body. The separators cannot occur in a method or target.
std::string Fingerprint(const http::Request& r) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  auto add = [&state](std::string_view bytes) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  add(r.method);
  // Without a separator, target "/ab" with an empty body and target "/a" with body "b" would hash
  // alike.
  add("\n");
  add(r.target);
  add("\n");
  add(r.body);
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace

Claim::Claim(KeyStore* store, const http::Request& r, std::string caller) : store_(store), caller_(std::move(caller)) {
  // Leaves key_ empty, and the other methods test key_, stored_ or held_ before they touch store_,
  // so a null store is not dereferenced.
  if (store_ == nullptr) return;
  const auto [first, last] = r.headers.equal_range("Idempotency-Key");
  if (first == last) return;
  if (std::next(first) != last) errors::RaiseStatus(400, "Idempotency-Key must be given once");
  key_ = ParseKey(std::string_view(first->value().data(), first->value().size()));
  if (!key_)
    errors::RaiseStatus(
        400, "Idempotency-Key must be a string of 1 to " + std::to_string(kMaxKeyLength) + " visible characters");
  fingerprint_ = Fingerprint(r);
  error::Result<std::optional<StoredReply>> found = store_->Find(caller_, *key_);
  if (!found) errors::HandleError(errors::ErrDatabase, found.error());
  stored_ = std::move(found.value());
  if (stored_ && stored_->fingerprint != fingerprint_)
    errors::RaiseStatus(422, "Idempotency-Key was used for another request");
  // Last, so that nothing raised after it leaves the key held.
  if (!stored_) {
    if (!store_->Hold(caller_, *key_)) errors::RaiseStatus(409, "a request with this Idempotency-Key is still running");
    held_ = true;
  }
}

Claim::~Claim() {
  // held_ is false for a claim that found a stored reply or has no key, so such a claim cannot end
  // a hold that belongs to another request.
  if (held_) store_->Release(caller_, *key_);
}

bool Claim::Replay(http::ResponseWriter& w, const Recreate& recreate) {
  if (!stored_) return false;
  WriteStored(w, *stored_, recreate);
  return true;
}

bool Claim::ReplayAfterFailure(http::ResponseWriter& w, const Recreate& recreate) {
  if (!key_) return false;
  error::Result<std::optional<StoredReply>> found = store_->Find(caller_, *key_);
  // A failed lookup counts as nothing found, leaving the caller to report the create's own
  // failure.
  if (!found || !found.value()) return false;
  const StoredReply& stored = *found.value();
  if (stored.fingerprint != fingerprint_) errors::RaiseStatus(422, "Idempotency-Key was used for another request");
  WriteStored(w, stored, recreate);
  return true;
}

std::function<orm::Statement(std::uint64_t)> Claim::RecordIn(int status, std::string location_prefix) {
  if (!key_) return {};
  recorded_ = true;
  // The function captures this, so the Claim must outlive it. With prefix "/items/" and id 7 the
  // stored Location is "/items/7".
  return [this, status, prefix = std::move(location_prefix)](std::uint64_t id) {
    return store_->Record(caller_, *key_, fingerprint_, status, prefix + std::to_string(id), id);
  };
}

void Claim::Answer(http::ResponseWriter& w, const std::function<void(http::ResponseWriter&)>& write) {
  if (!key_) return write(w);
  CapturedReply captured(w);
  write(captured);
  // Only 2xx replies are kept, so a request that failed can be tried again under the same key.
  // Status 0, when nothing was written, is left out too.
  if (captured.Status() < 200 || captured.Status() > 299) return;
  // A body that could not be stored is not lost: the record it describes was stored with the key and a repeat
  // answers from it.
  if (recorded_)
    (void)store_->StoreBody(caller_, *key_, captured.Body());
  else
    (void)store_->StoreWhole(caller_, *key_, fingerprint_, captured.Status(), captured.Body());
}

void Claim::WriteStored(http::ResponseWriter& w, const StoredReply& stored, const Recreate& recreate) const {
  w.Header().set("Idempotent-Replayed", "true");
  // A missing body means the reply was never stored and is rebuilt from the record. An empty
  // stored body is different: it is replayed as a status without a body.
  if (!stored.body && recreate) return recreate(w, stored.resource_id);
  if (!stored.location.empty()) w.Header().set("Location", stored.location);
  w.WriteHeader(stored.status);
  if (stored.body && !stored.body->empty()) w.Write(*stored.body);
}

}  // namespace velk::idempotency
