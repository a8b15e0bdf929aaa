/*
 * Leads from the configured host name to a database that has answered a ping. The name is resolved
 * to addresses, the first is combined with the settings into connection options, and a pool is
 * built on them and tried once. The calls block, and a failure is both logged and returned, so the
 * caller need not log it again.
 */
#include "app/database.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/log/log.hpp"

namespace velk::app {

error::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // The resolver reports through its own codes, so the text comes from gai_strerror and not from
  // errno.
  if (rc != 0) return error::Error("lookup " + host + ": " + ::gai_strerror(rc));
  // Taken over only after success, when the list is set; it is then freed on every way out.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Entries of another family are skipped before their address is read, so the result can be
    // empty without being an error.
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, raw, text, sizeof text))
      addresses.emplace_back(text);
  }
  return addresses;
}

sql::Options ConnectionOptions(const std::string& address, const Settings& settings, const std::string& database_name) {
  sql::Options options;
  options.host = address;
  options.port = settings.db_port;
  options.user = settings.db_user;
  options.password = settings.db_password;
  options.database = database_name;
  options.timeout = settings.db_timeout;
  return options;
}

error::Result<std::unique_ptr<Database>> connectDB(const std::string& address, const Settings& settings,
                                                   const std::string& database_name) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sql::Options options = ConnectionOptions(address, settings, database_name);
  sql::PoolOptions limits;
  limits.max_open = settings.db_max_open;
  limits.max_idle = 2;
  // On the heap because Database can be neither copied nor moved: its mapper is built on the pool
  // beside it.
  auto database = std::make_unique<Database>(std::move(options), limits);
  if (sql::DbError failure = sql::OpenAndPing(database->Pool())) {
    database->Pool().Close();
    log::Standard().Print(failure.Message());
    // Only the error text travels on; the rest of the DbError is dropped here.
    return failure.error;
  }
  log::Standard().Print("Apparently connected");
  return database;
}

error::Result<std::unique_ptr<Database>> OpenDatabase(const Settings& settings, const std::string& database_name) {
  error::Result<std::vector<std::string>> resolved = ResolveHost(settings.db_host);
  if (!resolved) {
    // Two items joined by a blank, the first ending in one already.
    error::Error failure("Failed to get DB host:  " + std::string(resolved.error().Message()));
    log::Standard().Print(failure.Message());
    return failure;
  }
  // A name can resolve and still yield no IPv4 or IPv6 address; front() below needs at least one.
  if (resolved->empty()) {
    log::Standard().Print("No hosts");
    return error::Error("No hosts");
  }
  // No later address is tried when the first fails.
  return connectDB(resolved->front(), settings, database_name);
}

}  // namespace velk::app
