// What a data source implements: an Instance per configured data source, made by an
// InstanceFactory. platform/plugin keeps one instance per data source (keyed by its identity),
// builds it on first use, rebuilds it when the settings' update time or the host's plug-in
// configuration changes, and never keeps a failed creation: the next request tries again.
//
// Usage:
//
//   class MyInstance : public Instance {
//    public:
//     Result<QueryDataResponse> QueryData(const Context&, const QueryDataRequest&) override;
//     Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override;
//     Result<CallResourceResponse> CallResource(const Context&,
//                                               const CallResourceRequest&) override;
//   };
//
//   InstanceFactory factory = [](const Context& ctx, const DataSourceInstanceSettings& s)
//       -> Result<std::shared_ptr<Instance>> { return std::make_shared<MyInstance>(...); };
//
// Threads: the methods of one instance are called from many threads at once (each request on
// its own thread), so an instance must be safe for concurrent use. An instance stays alive while
// any request that uses it runs, even after it has been replaced.
#pragma once

#include <functional>
#include <memory>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/backend.h"
#include "platform/plugin/instance_settings.h"

namespace quelt::platform::plugin {

class Instance {
 public:
  virtual ~Instance() = default;

  // Answers every query of the request, each under its RefID. An error fails the whole request
  // (the host shows its text for all queries); a query's own failure belongs in its
  // DataResponse instead.
  virtual Result<QueryDataResponse> QueryData(const Context& context,
                                              const QueryDataRequest& request) = 0;

  // The same answer, handed to `done` once ready, from any thread; the server's data calls come
  // here, so an instance whose queries wait on remote jobs answers without holding a thread
  // while they wait. `done` is called exactly once. By default, QueryData runs on
  // a thread of its own.
  using QueryDataDone = std::function<void(Result<QueryDataResponse>)>;
  virtual void QueryDataAsync(const Context& context, QueryDataRequest request, QueryDataDone done);

  // An error is reported to the host as a failed call; a failing data source should rather
  // answer HealthStatus::Error with a message.
  virtual Result<CheckHealthResult> CheckHealth(const Context& context,
                                                const CheckHealthRequest& request) = 0;

  // One whole response per call. An error answers status 500 with the error's text as body.
  virtual Result<CallResourceResponse> CallResource(const Context& context,
                                                    const CallResourceRequest& request) = 0;
};

// Builds the instance of one data source. An error (marked with its source, see backend.h;
// unmarked counts as downstream) fails that data source's queries and health check with the
// error's text until a later creation succeeds.
using InstanceFactory = std::function<Result<std::shared_ptr<Instance>>(
    const Context& context, const DataSourceInstanceSettings& settings)>;

}  // namespace quelt::platform::plugin
