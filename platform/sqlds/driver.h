// What the framework needs from a data source's driver adapter, and nothing more: a database
// handle for a data source, fixed settings, macros and converters. The framework knows no
// particular database; a plug-in plugs its own in through this interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/backend.h"
#include "platform/plugin/instance_settings.h"
#include "platform/sql/db.h"
#include "platform/sqlds/async_db.h"
#include "platform/sqlds/converter.h"
#include "platform/sqlds/driver_settings.h"
#include "platform/sqlds/macros.h"

namespace quelt::platform::sqlds {

// What an editor asks the schema routes: the databases, the tables of a database or the columns of
// a table. An empty database means the data source's own.
enum class SchemaKind { Schemas, Tables, Columns };
struct SchemaQuestion {
  SchemaKind Kind = SchemaKind::Schemas;
  std::string Database;
  std::string Table;
};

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

  // The converters of one data source, for drivers whose converters follow its settings.
  virtual std::vector<Converter> InstanceConverters(
      const plugin::DataSourceInstanceSettings&) const {
    return Converters();
  }
  // The statement whose rows' first column answers `question`, for drivers that offer schema
  // completion; nullopt when the driver offers none.
  virtual std::optional<std::string> SchemaStatement(const plugin::DataSourceInstanceSettings&,
                                                     const SchemaQuestion&) const {
    return std::nullopt;
  }
  // Jobs of the data source that run on their own, for drivers that can start a statement and
  // come back for it (Grafana's async query flow); null when the driver cannot.
  virtual std::shared_ptr<AsyncDB> NewAsyncDB(const plugin::DataSourceInstanceSettings&) const {
    return nullptr;
  }
  // A test of the data source that the driver runs itself in place of the framework's ping;
  // nullopt for the ping. Called with valid settings only.
  virtual std::optional<plugin::CheckHealthResult> CheckHealth(
      const Context&, const plugin::DataSourceInstanceSettings&,
      std::chrono::milliseconds /*timeout*/) const {
    return std::nullopt;
  }
};

}  // namespace quelt::platform::sqlds
