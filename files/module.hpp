#pragma once

#include <optional>
#include <string>

#include "files/storages.hpp"
#include "module/config.hpp"
#include "platform/error/result.hpp"

namespace velk::files {

/// The root that seeded storages get.
inline constexpr std::string_view kStoragePath = "/go/src/app/dev/files/";

/// Migrates the module's tables (File, then Storage) and registers its routes on `config.Router` under
/// `config.BasePath`. Routes are registered whatever the migration gave; its error is returned so that
/// start-up can refuse to serve on a broken schema. With `api_token` set, the write methods (POST, PUT, PATCH,
/// DELETE) require "Authorization: Bearer <token>"; the reads stay open. `storage` confines the storages API and
/// bounds its scan. `keys`, when given, keeps the replies of creates and scans made with an Idempotency-Key.
error::Result<void> RegisterModule(module::Config& config, std::optional<std::string> api_token = std::nullopt,
                                   StorageOptions storage = {}, idempotency::KeyStore* keys = nullptr);

}  // namespace velk::files
