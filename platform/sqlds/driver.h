// What the framework needs from a data source's driver adapter, and nothing more: a database
// handle for a data source, fixed settings, macros and converters. The framework knows no
// particular database; a plug-in plugs its own in through this interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/instance_settings.h"
#include "platform/sql/db.h"
#include "platform/sqlds/converter.h"
#include "platform/sqlds/driver_settings.h"
#include "platform/sqlds/macros.h"

namespace quelt::platform::sqlds {

class Driver {
 public:
  virtual ~Driver() = default;
  // A database handle for the data source. `connection_args` is the query's "connectionArgs"
  // JSON text; the framework passes "" (none).
  virtual Result<std::shared_ptr<sql::DB>> Connect(
      const Context& context, const plugin::DataSourceInstanceSettings& settings,
      const std::string& connection_args) const = 0;
  virtual DriverSettings Settings(const Context& context,
                                  const plugin::DataSourceInstanceSettings& settings) const = 0;
  // Macros that replace or add to the framework's own.
  virtual sqlds::Macros Macros() const = 0;
  // Tried in order for each column; the first match wins.
  virtual std::vector<Converter> Converters() const = 0;
};

}  // namespace quelt::platform::sqlds
