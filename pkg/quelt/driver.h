// The driver adapter that the SQL data-source framework drives for every Quelt data source.
// It has no state: one value serves every instance.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/instance_settings.h"
#include "platform/sql/db.h"
#include "platform/sqlds/driver.h"
#include "platform/sqlds/driver_settings.h"

namespace quelt::pkg::quelt {

// The SQL access layer's name for the Quelt driver.
inline constexpr const char* kDriverName = "quelt";

class QueltDBDriver : public platform::sqlds::Driver {
 public:
  // Loads the settings and the row limit and opens a handle for the "quelt" driver with the
  // settings' connection string; nothing is contacted. A failure of either is logged at Info
  // ("Creating QUELT instance error: " and its text) and returned unchanged. The context and
  // connection arguments are not used.
  Result<std::shared_ptr<platform::sql::DB>> Connect(
      const Context& context, const platform::plugin::DataSourceInstanceSettings& settings,
      const std::string& connection_args) const override;

  // No time limit, null fill for missing points, no retries, no header forwarding, each query's
  // error reported in its own response only, and the settings' row limit (kDefaultRowLimit when
  // they have none). Cannot fail.
  platform::sqlds::DriverSettings Settings(
      const Context& context,
      const platform::plugin::DataSourceInstanceSettings& settings) const override;

  // "timeFilter", "timeFrom", "timeTo" and "timeGroup".
  platform::sqlds::Macros Macros() const override;

  // The converters of the eighteen service types, the same list on every call.
  std::vector<platform::sqlds::Converter> Converters() const override;
};

}  // namespace quelt::pkg::quelt
