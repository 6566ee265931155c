// The driver adapter that the SQL data-source framework drives for every Quelt data source.
// It has no state: one value serves every instance.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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
  // Loads the settings, the row limit, the query timeout and "decimalsAsNumbers" and opens a
  // handle for the "quelt" driver with the settings' connection string; nothing is contacted. A
  // failure of any is logged at Info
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

  // Converters(), with DECIMAL columns as float64 fields when the settings' "decimalsAsNumbers"
  // is true.
  std::vector<platform::sqlds::Converter> InstanceConverters(
      const platform::plugin::DataSourceInstanceSettings& settings) const override;

  // The information_schema statements of the completion routes (see schema_statements.h).
  std::optional<std::string> SchemaStatement(
      const platform::plugin::DataSourceInstanceSettings& settings,
      const platform::sqlds::SchemaQuestion& question) const override;

  // The data source's jobs for the async query flow (see async_jobs.h); null for settings that
  // do not load.
  std::shared_ptr<platform::sqlds::AsyncDB> NewAsyncDB(
      const platform::plugin::DataSourceInstanceSettings& settings) const override;

  // Runs "SELECT 1" as a job and reads its result (see health_check.h), within 30 seconds or
  // the query time limit `timeout` when smaller.
  std::optional<platform::plugin::CheckHealthResult> CheckHealth(
      const Context& context, const platform::plugin::DataSourceInstanceSettings& settings,
      std::chrono::milliseconds timeout) const override;
};

}  // namespace quelt::pkg::quelt
