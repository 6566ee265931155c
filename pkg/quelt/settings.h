// Loads and validates one data source's settings into the client library's Config.
#pragma once

#include "client/quelt/config.h"
#include "common/result.h"
#include "platform/plugin/instance_settings.h"

namespace quelt::pkg::quelt {

// The plain settings JSON holds "region", "projectId", "catalog", "database", "queue", "ak",
// "sk" and "engine" as strings (absent, null and "" all count as empty); the secure "sk" wins
// over the plain one when non-empty. Fails at the first empty required field, in that order.
Result<client::quelt::Config> LoadQueltConfig(
    const platform::plugin::DataSourceInstanceSettings& settings);

}  // namespace quelt::pkg::quelt
