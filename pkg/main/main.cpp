// quelt-datasource: the Grafana data-source plug-in for SQL on the Quelt analytics service.
#include "pkg/main/datasource.h"
#include "platform/plugin/serve.h"

int main(int argc, char** argv) {
  return quelt::platform::plugin::Serve(
      argc, argv,
      {.PluginID = "quelt-datasource",
       .Factory = quelt::pkg::main::newDatasource,
       .Build = {.Version = QUELT_VERSION, .TimeMs = QUELT_BUILD_TIME_MS}});
}
