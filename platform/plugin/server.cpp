#include "platform/plugin/server.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "platform/plugin/convert.h"
#include "platform/plugin/instance_manager.h"
#include "platform/plugin/metrics.h"
#include "platform/plugin/task_pool.h"
#include "proto/backend.grpc.pb.h"
#include "proto/goplugin.grpc.pb.h"
#include "proto/health.grpc.pb.h"

namespace quelt::platform::plugin {

namespace health = ::grpc::health::v1;

static_assert(kMaxServerThreads >= 2 * static_cast<int>(TaskPool::kQueryLimit),
              "the server must take calls for every query that may run, and as many waiting");

struct Services;

// What the services share: the instances, the logger, and the stop signal with the contexts of
// the long-lived streams that a stop must end.
struct PluginServer::State {
  ServerOptions options;
  std::shared_ptr<hostlog::Logger> log;
  InstanceManager instances;
  // Declared before the server, so the server goes first: it must not outlive its services.
  std::unique_ptr<Services> services;
  std::unique_ptr<grpc::Server> server;
  bool waited = false;
  int port = 0;

  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;
  std::set<grpc::ServerContext*> streams;

  explicit State(ServerOptions opts)
      : options(std::move(opts)),
        log(options.Logger ? options.Logger : hostlog::Logger::New({})),
        instances(options.Factory) {}

  void RequestStop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    stop_cv.notify_all();
  }

  // Holds a stream open until the server stops or the peer goes away. The wait wakes now and
  // then because a peer's cancellation has no callback on the synchronous API.
  void HoldStream(grpc::ServerContext* context) {
    std::unique_lock lock(mutex);
    streams.insert(context);
    while (!stop_requested && !context->IsCancelled()) {
      stop_cv.wait_for(lock, std::chrono::seconds(1));
    }
    streams.erase(context);
  }

  void RegisterStream(grpc::ServerContext* context) {
    std::lock_guard lock(mutex);
    if (stop_requested) context->TryCancel();
    streams.insert(context);
  }
  void UnregisterStream(grpc::ServerContext* context) {
    std::lock_guard lock(mutex);
    streams.erase(context);
  }
};

namespace {

using State = PluginServer::State;

// Runs one instance call, turning anything thrown into an error so that no request ends the
// process.
template <typename T, typename Call>
Result<T> Guarded(Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Fail(PluginError(fmt::format("internal error: {}", e.what())));
  } catch (...) {
    return Fail(PluginError("internal error"));
  }
}

class RequestLog {
 public:
  RequestLog(const State& state, std::string_view endpoint, const PluginContext& plugin)
      : state_(state),
        endpoint_(endpoint),
        plugin_(plugin),
        start_(std::chrono::steady_clock::now()) {}
  void Done(std::string_view status) const {
    if (!state_.log->IsDebug()) return;
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_);
    hostlog::Args args{"endpoint", endpoint_, "pluginId", plugin_.PluginID,
                       "status",   status,    "duration", fmt::format("{:.6f}s", elapsed.count())};
    if (plugin_.DataSourceInstanceSettings) {
      args.insert(args.end(), {"uid", plugin_.DataSourceInstanceSettings->UID});
    }
    state_.log->Debug("Plugin Request Completed", args);
  }

 private:
  const State& state_;
  std::string endpoint_;
  const PluginContext& plugin_;
  std::chrono::steady_clock::time_point start_;
};

Context RequestContext() { return Context::Background().WithCancel(); }

// Runs a whole handler, turning anything it throws (out of memory while converting an answer,
// say) into that call's error, so that no request ends the process.
template <typename Handler>
grpc::Status GuardedCall(const State& state, std::string_view endpoint, Handler&& handler) {
  std::string reason;
  try {
    return handler();
  } catch (const std::exception& e) {
    reason = fmt::format("internal error: {}", e.what());
  } catch (...) {
    reason = "internal error: unknown exception";
  }
  try {
    state.log->Error("Plugin request failed", {"endpoint", endpoint, "error", reason});
  } catch (...) {
    // The answer below matters more than the line.
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, reason);
}

class HealthService final : public health::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const health::HealthCheckRequest* request,
                     health::HealthCheckResponse* response) override {
    if (!request->service().empty() && request->service() != "plugin") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    response->set_status(health::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(State& state) : state_(state) {}

  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override {
    return GuardedCall(state_, "queryData", [&] {
      const QueryDataRequest req = FromProto(*request);
      RequestLog log(state_, "queryData", req.PluginContext);
      const Context context = RequestContext();
      auto instance = state_.instances.Get(context, req.PluginContext);
      if (!instance) {
        // Without an instance no query can run: each fails with the creation error.
        const DataResponse failed = DataResponse::Failure(instance.error());
        for (const DataQuery& query : req.Queries) {
          ToProto(failed, &(*response->mutable_responses())[query.RefID]);
        }
        log.Done("error");
        return grpc::Status::OK;
      }
      Result<QueryDataResponse> answer =
          Guarded<QueryDataResponse>([&] { return (*instance)->QueryData(context, req); });
      if (!answer) {
        log.Done("error");
        return grpc::Status(grpc::StatusCode::UNKNOWN, answer.error().message());
      }
      bool failed = false;
      for (const auto& [ref_id, data] : answer->Responses) {
        ToProto(data, &(*response->mutable_responses())[ref_id]);
        failed = failed || !data.Error.empty();
      }
      log.Done(failed ? "error" : "ok");
      return grpc::Status::OK;
    });
  }

 private:
  State& state_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(State& state) : state_(state) {}

  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    return GuardedCall(state_, "checkHealth", [&] {
      const CheckHealthRequest req = FromProto(*request);
      RequestLog log(state_, "checkHealth", req.PluginContext);
      const Context context = RequestContext();
      auto instance = state_.instances.Get(context, req.PluginContext);
      if (!instance) {
        ToProto(CheckHealthResult{HealthStatus::Error, instance.error().message(), ""}, response);
        log.Done("error");
        return grpc::Status::OK;
      }
      Result<CheckHealthResult> result =
          Guarded<CheckHealthResult>([&] { return (*instance)->CheckHealth(context, req); });
      if (!result) {
        log.Done("error");
        return grpc::Status(grpc::StatusCode::UNKNOWN, result.error().message());
      }
      ToProto(*result, response);
      log.Done(result->Status == HealthStatus::Ok ? "ok" : "error");
      return grpc::Status::OK;
    });
  }

  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* response) override {
    return GuardedCall(state_, "collectMetrics", [&] {
      response->mutable_metrics()->set_prometheus(ProcessMetricsText());
      return grpc::Status::OK;
    });
  }

 private:
  State& state_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(State& state) : state_(state) {}

  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    return GuardedCall(state_, "callResource", [&] {
      const CallResourceRequest req = FromProto(*request);
      RequestLog log(state_, "callResource", req.PluginContext);
      const Context context = RequestContext();
      auto instance = state_.instances.Get(context, req.PluginContext);
      Result<CallResourceResponse> answer =
          instance ? Guarded<CallResourceResponse>(
                         [&] { return (*instance)->CallResource(context, req); })
                   : Result<CallResourceResponse>(std::unexpected(instance.error()));
      CallResourceResponse out;
      if (answer) {
        out = std::move(*answer);
      } else {
        out.Status = kStatusInternal;
        out.Headers["Content-Type"] = {"text/plain; charset=utf-8"};
        out.Body = answer.error().message();
      }
      pluginv2::CallResourceResponse message;
      ToProto(out, &message);
      writer->Write(message);
      log.Done(out.Status < 400 ? "ok" : "error");
      return grpc::Status::OK;
    });
  }

 private:
  State& state_;
};

class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  explicit ControllerService(State& state) : state_(state) {}
  grpc::Status Shutdown(grpc::ServerContext*, const ::plugin::Empty*, ::plugin::Empty*) override {
    // The stop itself happens on the thread in Wait(): stopping here would wait for this call.
    state_.RequestStop();
    return grpc::Status::OK;
  }

 private:
  State& state_;
};

// The runner mirrors a plug-in's standard streams through this stream; ours go to the process's
// own streams, which the runner reads already, so it only stays open until the stop.
class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(State& state) : state_(state) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const ::plugin::Empty*,
                           grpc::ServerWriter<::plugin::StdioData>*) override {
    state_.HoldStream(context);
    return grpc::Status::OK;
  }

 private:
  State& state_;
};

// The broker would let the plug-in and the runner open extra connections; we open none, so
// incoming messages are read and dropped until the runner or the stop ends the stream.
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(State& state) : state_(state) {}
  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override {
    state_.RegisterStream(context);
    ::plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    state_.UnregisterStream(context);
    return grpc::Status::OK;
  }

 private:
  State& state_;
};

}  // namespace

struct Services {
  HealthService health;
  DataService data;
  DiagnosticsService diagnostics;
  ResourceService resource;
  ControllerService controller;
  StdioService stdio;
  BrokerService broker;
  explicit Services(State& state)
      : data(state),
        diagnostics(state),
        resource(state),
        controller(state),
        stdio(state),
        broker(state) {}
};

Result<std::unique_ptr<PluginServer>> PluginServer::Start(ServerOptions options,
                                                          const std::string& address) {
  auto state = std::make_shared<State>(std::move(options));
  state->services = std::make_unique<Services>(*state);
  Services* services = state->services.get();

  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &state->port);
  builder.RegisterService(&services->health);
  builder.RegisterService(&services->data);
  builder.RegisterService(&services->diagnostics);
  builder.RegisterService(&services->resource);
  builder.RegisterService(&services->controller);
  builder.RegisterService(&services->stdio);
  builder.RegisterService(&services->broker);
  // The synchronous server starts a thread for each call that finds no idle one, up to the
  // quota: high enough that calls blocking for minutes never starve the others, yet bounded.
  grpc::ResourceQuota quota("plugin-server");
  quota.SetMaxThreads(state->options.MaxThreads);
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.SetMaxSendMessageSize(std::numeric_limits<int>::max());

  state->server = builder.BuildAndStart();
  if (!state->server) return Fail(fmt::format("could not listen on {}", address));
  return std::unique_ptr<PluginServer>(new PluginServer(std::move(state)));
}

PluginServer::~PluginServer() {
  RequestStop();
  Wait();
}

int PluginServer::Port() const { return state_->port; }

void PluginServer::RequestStop() { state_->RequestStop(); }

bool PluginServer::Wait() {
  {
    std::unique_lock lock(state_->mutex);
    state_->stop_cv.wait(lock, [&] { return state_->stop_requested; });
    for (grpc::ServerContext* stream : state_->streams) stream->TryCancel();
    if (state_->waited) return true;
    state_->waited = true;
  }

  // Shutdown waits for every handler to return; a query blocked on a remote job may not, so it
  // runs on its own thread and this one stops waiting a little after the grace period.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The thread keeps the state (server, services, instances) alive for calls still running.
  const auto deadline = std::chrono::system_clock::now() + state_->options.ShutdownGrace;
  try {
    std::thread([state = state_, done, deadline] {
      state->server->Shutdown(deadline);
      state->server->Wait();
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the stop cannot be waited for safely; the process ends instead.
    state_->log->Error("Could not stop the server", {"error", e.what()});
    return false;
  }
  return finished.wait_for(state_->options.ShutdownGrace + std::chrono::seconds(1)) ==
         std::future_status::ready;
}

}  // namespace quelt::platform::plugin
