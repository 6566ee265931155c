#include "platform/plugin/instance.h"

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace quelt::platform::plugin {

namespace {

Result<QueryDataResponse> Guarded(Instance& instance, const Context& context,
                                  const QueryDataRequest& request) {
  try {
    return instance.QueryData(context, request);
  } catch (const std::exception& e) {
    return Fail(PluginError(fmt::format("internal error: {}", e.what())));
  } catch (...) {
    return Fail(PluginError("internal error"));
  }
}

}  // namespace

// An instance that only knows how to answer on a thread gets one of its own for the call, as a
// synchronous server would give it; the server bounds the calls in flight.
void Instance::QueryDataAsync(const Context& context, QueryDataRequest request,
                              QueryDataDone done) {
  auto shared_done = std::make_shared<QueryDataDone>(std::move(done));
  try {
    std::thread([this, context, request = std::move(request), shared_done] {
      (*shared_done)(Guarded(*this, context, request));
    }).detach();
  } catch (const std::system_error& e) {
    (*shared_done)(Fail(PluginError(fmt::format("internal error: {}", e.what()))));
  }
}

}  // namespace quelt::platform::plugin
