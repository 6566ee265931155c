// The SQL driver of the analytics service, registered with the SQL access layer as "quelt".
#pragma once

#include <memory>
#include <string_view>

#include "platform/sql/driver.h"

namespace quelt::client::sqldriver {

inline constexpr std::string_view kDriverName = "quelt";

class QueltDriver final : public platform::sql::Driver {
 public:
  // Reads the connection string and builds a job client for the new connection; nothing is
  // sent to the service. Fails with the connection string's or the client's error, unchanged.
  Result<std::unique_ptr<platform::sql::Conn>> Open(std::string_view connection_string) override;
};

// Registers QueltDriver under "quelt"; called once before the plug-in serves.
Result<void> Register();

}  // namespace quelt::client::sqldriver
