/*
 * Opens a connection for the SQL access layer by turning the connection string into a
 * configuration, then a service client, then a job client; the first step that fails ends the
 * call.
 */
#include "client/sqldriver/driver.h"

#include "client/quelt/config.h"
#include "client/quelt/quelt.h"
#include "client/sqldriver/connection.h"

namespace quelt::client::sqldriver {

Result<std::unique_ptr<platform::sql::Conn>> QueltDriver::Open(std::string_view connection_string) {
  auto config = quelt::NewConfig(connection_string);
  if (!config) return Fail(config.error());
  // The job client and the connection are both given this same immutable configuration.
  auto shared = std::make_shared<const quelt::Config>(std::move(*config));
  auto client = quelt::NewQueltClient(*shared);
  if (!client) return Fail(client.error());
  auto job_client = std::make_shared<const quelt::Quelt>(shared, std::move(*client));
  return std::make_unique<connection>(std::move(job_client), shared);
}

Result<void> Register() {
  return platform::sql::Register(std::string(kDriverName), std::make_shared<QueltDriver>());
}

}  // namespace quelt::client::sqldriver
