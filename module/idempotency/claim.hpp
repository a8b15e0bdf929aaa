#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "module/idempotency/key_store.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/orm/db.hpp"

namespace velk::idempotency {

/// Writes the reply a create would give for the record it made, from the record as it is now: how a key whose
/// record was committed, but whose reply was lost, is answered.
using Recreate = std::function<void(http::ResponseWriter& w, std::uint64_t resource_id)>;

/// One create request and its `Idempotency-Key`, from the first look at the stored keys to its stored reply.
/// Without the header it does nothing and every request runs as it would without it.
class Claim {
 public:
  /// Reads the request's key and looks it up: a malformed key raises 400; a key stored for another request 422;
  /// a key whose first request is still running 409. `store` may be null (keys not kept: the header is ignored).
  Claim(KeyStore* store, const http::Request& r, std::string caller);
  /// Ends the hold on the key.
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  /// When this request was answered before under its key, writes that reply again (with
  /// `Idempotent-Replayed: true`) and returns true.
  bool Replay(http::ResponseWriter& w, const Recreate& recreate);
  /// After the create failed: when a request with the same key, on another instance, stored it meanwhile,
  /// replays that reply and returns true.
  bool ReplayAfterFailure(http::ResponseWriter& w, const Recreate& recreate);

  /// The statement for the create's transaction that stores the key with the reply's status and Location
  /// (`location_prefix` + the new key); empty when the request has no key.
  std::function<orm::Statement(std::uint64_t)> RecordIn(int status, std::string location_prefix);
  /// Writes the reply through `write` and stores it under the key: its body beside what RecordIn stored, or,
  /// for a request that made no record, the whole reply.
  void Answer(http::ResponseWriter& w, const std::function<void(http::ResponseWriter&)>& write);

 private:
  void WriteStored(http::ResponseWriter& w, const StoredReply& stored, const Recreate& recreate) const;

  KeyStore* store_ = nullptr;
  std::string caller_;
  std::optional<std::string> key_;
  std::string fingerprint_;
  std::optional<StoredReply> stored_;
  bool held_ = false;
  bool recorded_ = false;
};

}  // namespace velk::idempotency
