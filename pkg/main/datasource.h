// The instance factory of the Quelt data source: one Instance per configured data source.
#pragma once

#include <memory>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/instance.h"
#include "platform/plugin/instance_settings.h"

namespace quelt::pkg::main {

// Loads and checks the settings; a data source whose settings are incomplete gets no instance,
// and the error's text is what its health check and queries report.
Result<std::shared_ptr<platform::plugin::Instance>> newDatasource(
    const Context& context, const platform::plugin::DataSourceInstanceSettings& settings);

}  // namespace quelt::pkg::main
