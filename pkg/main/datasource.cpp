#include "pkg/main/datasource.h"

#include "pkg/quelt/settings.h"
#include "platform/hostlog/logger.h"

namespace quelt::pkg::main {

namespace {

using platform::plugin::CallResourceRequest;
using platform::plugin::CallResourceResponse;
using platform::plugin::CheckHealthRequest;
using platform::plugin::CheckHealthResult;
using platform::plugin::DataResponse;
using platform::plugin::DataSourceInstanceSettings;
using platform::plugin::ErrorSource;
using platform::plugin::HealthStatus;
using platform::plugin::Instance;
using platform::plugin::QueryDataRequest;
using platform::plugin::QueryDataResponse;

// Settings are valid, but the SQL path is not wired in yet: health is fine, queries say so.
class SettingsOnlyInstance final : public Instance {
 public:
  Result<QueryDataResponse> QueryData(const Context&, const QueryDataRequest& request) override {
    QueryDataResponse response;
    for (const auto& query : request.Queries) {
      response.Responses[query.RefID] = DataResponse::Failure(
          Error("queries are not available yet in this build of the plug-in"), ErrorSource::Plugin);
      response.Responses[query.RefID].Status = platform::plugin::kStatusNotImplemented;
    }
    return response;
  }

  Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, "Data source is working", ""};
  }

  Result<CallResourceResponse> CallResource(const Context&, const CallResourceRequest&) override {
    return CallResourceResponse{platform::plugin::kStatusNotFound, {}, "not found"};
  }
};

const platform::hostlog::Logger& HostLog() {
  static const auto log = platform::hostlog::Logger::New({});
  return *log;
}

}  // namespace

Result<std::shared_ptr<Instance>> newDatasource(const Context&,
                                                const DataSourceInstanceSettings& settings) {
  auto config = quelt::LoadQueltConfig(settings);
  if (!config) {
    HostLog().Info("Creating QUELT instance error: " + config.error().message());
    return Fail(platform::plugin::DownstreamError(config.error().message()));
  }
  return std::make_shared<SettingsOnlyInstance>();
}

}  // namespace quelt::pkg::main
