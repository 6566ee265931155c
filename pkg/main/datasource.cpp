/*
 * Hands each request for an instance to one shared framework object that wraps the Quelt driver.
 */
#include "pkg/main/datasource.h"

#include "pkg/quelt/driver.h"
#include "platform/sqlds/datasource.h"

namespace quelt::pkg::main {

Result<std::shared_ptr<platform::plugin::Instance>> newDatasource(
    const Context& context, const platform::plugin::DataSourceInstanceSettings& settings) {
  // Built on the first call and reused by later ones.
  static const platform::sqlds::SQLDatasource framework(
      std::make_shared<const quelt::QueltDBDriver>());
  return framework.NewDatasource(context, settings);
}

}  // namespace quelt::pkg::main
