// The driver adapter that the SQL data-source framework drives for every Quelt data source.
// It has no state: one value serves every instance.
#pragma once

#include "common/context.h"
#include "platform/plugin/instance_settings.h"
#include "platform/sqlds/driver_settings.h"

namespace quelt::pkg::quelt {

class QueltDBDriver {
 public:
  // No time limit, null fill for missing points, no retries, no header forwarding, and each
  // query's error reported in its own response only. Cannot fail.
  platform::sqlds::DriverSettings Settings(
      const Context& context, const platform::plugin::DataSourceInstanceSettings& settings) const;
};

}  // namespace quelt::pkg::quelt
