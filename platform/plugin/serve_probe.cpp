// A plug-in on the real process entry, for tests of the process itself (serve_test.cpp). Its one
// data source answers every query at once, except a query with reference "hold": that one
// writes "holding" on a line of standard output and then never returns.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/plugin/serve.h"

namespace {

using namespace quelt::platform::plugin;

class ProbeInstance : public Instance {
 public:
  quelt::Result<QueryDataResponse> QueryData(const quelt::Context&,
                                             const QueryDataRequest& request) override {
    QueryDataResponse response;
    for (const DataQuery& query : request.Queries) {
      if (query.RefID == "hold") {
        std::fputs("holding\n", stdout);
        std::fflush(stdout);
        while (true) ::pause();
      }
      response.Responses[query.RefID];
    }
    return response;
  }
  quelt::Result<CheckHealthResult> CheckHealth(const quelt::Context&,
                                               const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, "probe", ""};
  }
  quelt::Result<CallResourceResponse> CallResource(const quelt::Context&,
                                                   const CallResourceRequest&) override {
    return CallResourceResponse{.Status = kStatusNotFound};
  }
};

}  // namespace

int main(int argc, char** argv) {
  return Serve(argc, argv,
               {.PluginID = "probe-datasource",
                .Factory = [](const quelt::Context&, const DataSourceInstanceSettings&)
                    -> quelt::Result<std::shared_ptr<Instance>> {
                  return std::make_shared<ProbeInstance>();
                },
                .Build = {.Version = "0.0.0"}});
}
