// A plug-in on the real process entry, for tests of the process itself (serve_test.cpp). Its one
// data source answers every query at once, except a query with reference "hold": that one
// writes "holding" on a line of standard output and then never returns.
//
// With PROBE_HOST set it is a stand-in host instead: it starts the plug-in (this same program,
// with its standard output and error) and then waits to be killed. PROBE_HOST=main starts the
// plug-in from the main thread; PROBE_HOST=thread from a thread that ends, as a host's runtime
// may end its threads, once a line arrives on the host's standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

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

[[noreturn]] void Host(std::string_view mode, char** argv) {
  ::unsetenv("PROBE_HOST");
  auto start = [argv] {
    if (::fork() == 0) {
      ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
  };
  if (mode == "thread") {
    std::thread([&] {
      start();
      char line;
      (void)::read(STDIN_FILENO, &line, 1);
    }).join();
  } else {
    start();
  }
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("PROBE_HOST")) Host(mode, argv);
  return Serve(argc, argv,
               {.PluginID = "probe-datasource",
                .Factory = [](const quelt::Context&, const DataSourceInstanceSettings&)
                    -> quelt::Result<std::shared_ptr<Instance>> {
                  return std::make_shared<ProbeInstance>();
                },
                .Build = {.Version = "0.0.0"}});
}
