// A plug-in executable that serves the SQL framework over canned tables, for end-to-end tests of
// the framework through the host protocol (e2e/test/framework.test.mjs). Data source settings:
// {"dsn": "..."} ("fail:<text>" makes opening a connection fail with <text>), or {"error":
// "<text>"} to make instance creation fail.
#include <memory>

#include "platform/plugin/serve.h"
#include "platform/sqlds/datasource.h"
#include "testing/fake_sql_driver/fake_driver.h"

int main(int argc, char** argv) {
  using namespace quelt::platform;
  using quelt::testing::FakeAdapter;
  using quelt::testing::FakeDriver;
  (void)sql::Register("fake", std::make_shared<FakeDriver>(quelt::testing::SampleTables()));
  const auto framework = std::make_shared<sqlds::SQLDatasource>(std::make_shared<FakeAdapter>(
      "fake", sqlds::DriverSettings{.FillMode = frames::FillMissing{}}));
  return plugin::Serve(argc, argv,
                       {.PluginID = "quelt-datasource",
                        .Factory =
                            [framework](const quelt::Context& context,
                                        const plugin::DataSourceInstanceSettings& settings) {
                              return framework->NewDatasource(context, settings);
                            },
                        .Build = {.Version = "0.0.0"}});
}
