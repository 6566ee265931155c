// quelt-datasource: the Grafana data-source plug-in for SQL on the Quelt analytics service.
#include <sys/prctl.h>

#include "client/sqldriver/driver.h"
#include "pkg/main/datasource.h"
#include "platform/hostlog/logger.h"
#include "platform/plugin/serve.h"

int main(int argc, char** argv) {
  // Started through the bundled loader, the process would show in ps and top under the loader's
  // name; it takes the name a direct start gives it (the kernel keeps 15 characters).
  ::prctl(PR_SET_NAME, "quelt-datasource");
  // The driver must be known to the SQL access layer before the first instance opens a handle.
  if (auto registered = quelt::client::sqldriver::Register(); !registered) {
    quelt::platform::hostlog::Default().Error(registered.error().message());
    return 1;
  }
  return quelt::platform::plugin::Serve(
      argc, argv,
      {.PluginID = "quelt-datasource",
       .Factory = quelt::pkg::main::newDatasource,
       .Build = {.Version = QUELT_VERSION, .TimeMs = QUELT_BUILD_TIME_MS}});
}
