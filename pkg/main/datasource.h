// The instance factory of the Quelt data source: one framework instance per configured data
// source, built around the Quelt driver adapter.
#pragma once

#include <memory>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/instance.h"
#include "platform/plugin/instance_settings.h"

namespace quelt::pkg::main {

// Loads and checks the settings and opens the data source's database handle; nothing is
// contacted. A data source whose settings are incomplete gets no instance, and the error's
// text is what its health check and queries report.
Result<std::shared_ptr<platform::plugin::Instance>> newDatasource(
    const Context& context, const platform::plugin::DataSourceInstanceSettings& settings);

}  // namespace quelt::pkg::main
