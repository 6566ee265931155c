#include "platform/plugin/server.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "common/duration_text.h"
#include "common/metrics.h"
#include "platform/hostlog/context_args.h"
#include "platform/plugin/call_watch.h"
#include "platform/plugin/convert.h"
#include "platform/plugin/instance_manager.h"
#include "platform/plugin/metrics.h"
#include "platform/plugin/query_data_answer.h"
#include "platform/plugin/query_places.h"
#include "platform/plugin/trace_id.h"
#include "proto/backend.grpc.pb.h"
#include "proto/goplugin.grpc.pb.h"
#include "proto/health.grpc.pb.h"

namespace quelt::platform::plugin {

namespace health = ::grpc::health::v1;

static_assert(kMaxServerThreads >= 2 * static_cast<int>(QueryPlaces::kQueryLimit),
              "the server must take calls for every query that may run, and as many waiting");

struct Services;

// What the services share: the instances, the logger, and the stop signal with the contexts of
// the long-lived streams that a stop must end.
struct PluginServer::State {
  // Both defined where Services is complete: a member owns it.
  ~State();

  ServerOptions options;
  std::shared_ptr<hostlog::Logger> log;
  InstanceManager instances;
  // Ends the contexts of calls their peers cancel; declared before the server, which goes first.
  CallWatch watch;
  // Which trace headers the host sends, from its tracing setting.
  const std::string trace_propagation = [] {
    const char* value = std::getenv("GF_INSTANCE_OTLP_PROPAGATION");
    return std::string(value ? value : "");
  }();
  // Declared before the server, so the server goes first: it must not outlive its services.
  std::unique_ptr<Services> services;
  std::unique_ptr<grpc::Server> server;
  bool waited = false;
  int port = 0;

  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;
  std::set<grpc::ServerContext*> streams;
  // Data and resource calls in their handlers now.
  std::atomic<int> busy_calls{0};

  explicit State(ServerOptions opts);

  // A place for one data or resource call among the threads they may take; empty when every one
  // is taken.
  class CallPlace {
   public:
    explicit CallPlace(State& state)
        : state_(state), held_(state.busy_calls.fetch_add(1) < state.options.MaxDataCalls) {}
    ~CallPlace() { state_.busy_calls.fetch_sub(1); }
    CallPlace(const CallPlace&) = delete;
    CallPlace& operator=(const CallPlace&) = delete;
    explicit operator bool() const { return held_; }

   private:
    State& state_;
    const bool held_;
  };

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

// The request figures Grafana's own plug-ins export, under the same names.
metrics::CounterVec& request_total = metrics::Registry::Default().NewCounterVec(
    "grafana_plugin_request_total", "The total amount of plugin requests",
    {"endpoint", "status", "status_source"});
metrics::HistogramVec& request_duration = metrics::Registry::Default().NewHistogramVec(
    "grafana_plugin_request_duration_seconds", "Plugin request duration in seconds", {"endpoint"});

// How one request ended, for its completion line and its figures.
struct Outcome {
  grpc::Status status = grpc::Status::OK;
  bool failed = false;
  ErrorSource source = ErrorSource::Plugin;
  std::string error;

  static Outcome Failed(ErrorSource source, std::string error,
                        grpc::Status status = grpc::Status::OK) {
    return Outcome{std::move(status), true,
                   source == ErrorSource::None ? ErrorSource::Plugin : source, std::move(error)};
  }
};

// What travels with one request: its context (cancelled with the call, carrying the trace id),
// the logger of its lines (with the request's identity) and the figures it adds to.
struct Request {
  std::string_view endpoint;
  Context context;
  std::shared_ptr<hostlog::Logger> log;
};

// A data or resource call refused for want of a thread: the host may try it again.
Outcome TooManyCalls() {
  return Outcome::Failed(ErrorSource::Plugin, kTooManyCalls,
                         grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls));
}

// One call from its start to its completion line: the context tied to the call (its deadline,
// its trace id), the logger of its lines (with the request's identity), then one completion line
// and the request figures. `plugin` is null for calls that name no plug-in context (metrics);
// those write no line. `plugin` must outlive the record.
class CallRecord {
 public:
  CallRecord(State& state, grpc::ServerContextBase* call, std::string_view endpoint,
             const PluginContext* plugin)
      : plugin_(plugin), request_{endpoint, Context::Background().WithCancel(), nullptr} {
    Context& context = request_.context;
    if (call->deadline() != std::chrono::system_clock::time_point::max()) {
      // The call's deadline, moved onto the steady clock the context counts on.
      const auto left = call->deadline() - std::chrono::system_clock::now();
      context = context.WithDeadline(
          Context::Clock::now() +
          std::chrono::duration_cast<Context::Clock::duration>(
              std::min<std::chrono::system_clock::duration>(left, std::chrono::hours(24 * 365))));
    }
    const auto& metadata = call->client_metadata();
    const std::optional<std::string> trace_id = TraceIdFromHeaders(
        [&](std::string_view name) -> std::optional<std::string> {
          const auto found = metadata.find(grpc::string_ref(name.data(), name.size()));
          if (found == metadata.end()) return std::nullopt;
          return std::string(found->second.data(), found->second.size());
        },
        state.trace_propagation);
    if (trace_id) context = hostlog::WithContextArgs(context, {"traceId", *trace_id});

    hostlog::Args identity{"endpoint", endpoint};
    if (plugin) {
      identity.insert(identity.end(), {"pluginId", plugin->PluginID});
      if (const auto& settings = plugin->DataSourceInstanceSettings) {
        identity.insert(identity.end(), {"dsUid", settings->UID, "dsName", settings->Name});
      }
      if (plugin->User) identity.insert(identity.end(), {"uname", plugin->User->Login});
    }
    if (trace_id) identity.insert(identity.end(), {"traceId", *trace_id});
    request_.log = state.log->With(identity);
  }

  const Request& request() const { return request_; }

  // Writes the completion line and the figures of `outcome` and answers its status.
  grpc::Status Finish(const Outcome& outcome) {
    // The answer matters more than its line and figures: nothing below may keep it from the host.
    try {
      const std::string_view status = !outcome.failed                      ? "ok"
                                      : request_.context.Err().has_value() ? "cancelled"
                                                                           : "error";
      const std::string_view source = outcome.failed ? ErrorSourceName(outcome.source) : "plugin";
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      request_total.With({request_.endpoint, status, source}).Inc();
      request_duration.With({request_.endpoint}).Observe(elapsed.count());
      if (plugin_) {
        hostlog::Args args{
            "status",
            status,
            "statusSource",
            source,
            "duration",
            FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))};
        if (outcome.failed && !outcome.error.empty())
          args.insert(args.end(), {"error", outcome.error});
        if (status == "ok") {
          request_.log->Info("Plugin Request Completed", args);
        } else {
          request_.log->Error("Plugin Request Completed", args);
        }
      }
    } catch (...) {
    }
    return outcome.status;
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const PluginContext* plugin_;
  Request request_;
};

// Runs a handler, turning anything it throws into an internal error of the call.
template <typename Handler>
Outcome RunHandler(Handler&& handler) {
  try {
    return handler();
  } catch (const std::exception& e) {
    const std::string reason = fmt::format("internal error: {}", e.what());
    return Outcome::Failed(ErrorSource::Plugin, reason,
                           grpc::Status(grpc::StatusCode::INTERNAL, reason));
  } catch (...) {
    const std::string reason = "internal error: unknown exception";
    return Outcome::Failed(ErrorSource::Plugin, reason,
                           grpc::Status(grpc::StatusCode::INTERNAL, reason));
  }
}

// The envelope of every call served on a thread of its own: the call's record, its cancel
// watched, and the handler guarded so that nothing it throws ends the process.
template <typename Handler>
grpc::Status Dispatch(State& state, grpc::ServerContext* call, std::string_view endpoint,
                      const PluginContext* plugin, Handler&& handler) {
  CallRecord record(state, call, endpoint, plugin);
  const Request& request = record.request();
  CallWatch::Guard watched =
      state.watch.Watch([call] { return call->IsCancelled(); }, request.context);
  return record.Finish(RunHandler([&] { return handler(request); }));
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

// The outcome of a data call's answer, written into `response`: each query's frames or error
// under its RefID.
Outcome WriteQueryData(const Request& r, Result<QueryDataResponse> answer,
                       pluginv2::QueryDataResponse* response) {
  if (!answer) {
    return Outcome::Failed(ErrorSourceOf(answer.error()), answer.error().message(),
                           grpc::Status(grpc::StatusCode::UNKNOWN, answer.error().message()));
  }
  // A plug-in fault among the failed queries makes the request's; otherwise the service's.
  std::optional<ErrorSource> source;
  for (auto& [ref_id, data] : answer->Responses) {
    if (!data.Error.empty()) {
      const ErrorSource query_source = data.ErrorSource == ErrorSource::Downstream
                                           ? ErrorSource::Downstream
                                           : ErrorSource::Plugin;
      r.log->Error("Partial data response error", {"refID", ref_id, "error", data.Error,
                                                   "statusSource", ErrorSourceName(query_source)});
      if (!source || query_source == ErrorSource::Plugin) source = query_source;
    }
    // The frames are encoded and released one at a time: the answer may be large.
    ToProto(std::move(data), &(*response->mutable_responses())[ref_id]);
  }
  return source ? Outcome::Failed(*source, "") : Outcome{};
}

// One data call, served without a thread of its own: the instance answers through a callback
// when its queries are done, and a cancel by the peer (or its deadline) ends the call's context
// through OnCancel. gRPC deletes the reactor once it is done.
class QueryDataReactor final : public grpc::ServerUnaryReactor {
 public:
  QueryDataReactor(State& state, grpc::CallbackServerContext* call,
                   const pluginv2::QueryDataRequest& request, pluginv2::QueryDataResponse* response)
      : state_(state),
        place_(state),
        req_(FromProto(request)),
        record_(state, call, "queryData", &req_.PluginContext),
        response_(response) {}

  void Start() {
    const Request& r = record_.request();
    if (!place_) return Answer(TooManyCalls());
    bool answering = false;
    Outcome started = RunHandler([&] {
      auto instance = state_.instances.Get(r.context, req_.PluginContext);
      if (!instance) {
        // Without an instance no query can run: each fails with the creation error.
        const DataResponse failed = DataResponse::Failure(instance.error());
        for (const DataQuery& query : req_.Queries) {
          ToProto(failed, &(*response_->mutable_responses())[query.RefID]);
        }
        return Outcome::Failed(ErrorSourceOf(instance.error()), instance.error().message());
      }
      // The instance is kept until its answer has been written.
      (*instance)->QueryDataAsync(
          r.context, req_, [this, kept = *instance](Result<QueryDataResponse> answer) {
            Answer(RunHandler(
                [&] { return WriteQueryData(record_.request(), std::move(answer), response_); }));
          });
      answering = true;
      return Outcome{};
    });
    if (!answering) Answer(started);
  }

  void OnCancel() override { record_.request().context.Cancel(); }
  void OnDone() override { delete this; }

 private:
  void Answer(const Outcome& outcome) { Finish(record_.Finish(outcome)); }

  State& state_;
  const State::CallPlace place_;
  const QueryDataRequest req_;
  CallRecord record_;
  pluginv2::QueryDataResponse* const response_;
};

// Registered by hand, as the generated service would register it, but with an answer type of our
// own: gRPC then takes the frames without copying them (query_data_answer.h). Served through the
// callback API, so a waiting call holds no thread.
class DataService final : public grpc::Service {
 public:
  explicit DataService(State& state) : state_(state) {
    AddMethod(new grpc::internal::RpcServiceMethod(kQueryDataMethod,
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackUnaryHandler<pluginv2::QueryDataRequest, QueryDataAnswer>(
               [this](grpc::CallbackServerContext* call, const pluginv2::QueryDataRequest* request,
                      QueryDataAnswer* answer) -> grpc::ServerUnaryReactor* {
                 auto* reactor = new QueryDataReactor(state_, call, *request, &answer->message);
                 reactor->Start();
                 return reactor;
               }));
  }

 private:
  static constexpr const char* kQueryDataMethod = "/pluginv2.Data/QueryData";

  State& state_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(State& state) : state_(state) {}

  grpc::Status CheckHealth(grpc::ServerContext* call, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    const CheckHealthRequest req = FromProto(*request);
    return Dispatch(state_, call, "checkHealth", &req.PluginContext, [&](const Request& r) {
      auto instance = state_.instances.Get(r.context, req.PluginContext);
      if (!instance) {
        ToProto(CheckHealthResult{HealthStatus::Error, instance.error().message(), ""}, response);
        return Outcome::Failed(ErrorSourceOf(instance.error()), instance.error().message());
      }
      Result<CheckHealthResult> result =
          Guarded<CheckHealthResult>([&] { return (*instance)->CheckHealth(r.context, req); });
      if (!result) {
        return Outcome::Failed(ErrorSourceOf(result.error()), result.error().message(),
                               grpc::Status(grpc::StatusCode::UNKNOWN, result.error().message()));
      }
      ToProto(*result, response);
      if (result->Status != HealthStatus::Ok) {
        return Outcome::Failed(ErrorSource::Downstream, result->Message);
      }
      return Outcome{};
    });
  }

  grpc::Status CollectMetrics(grpc::ServerContext* call, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* response) override {
    return Dispatch(state_, call, "collectMetrics", nullptr, [&](const Request&) {
      response->mutable_metrics()->set_prometheus(ProcessMetricsText() +
                                                  metrics::Registry::Default().Text());
      return Outcome{};
    });
  }

 private:
  State& state_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(State& state) : state_(state) {}

  grpc::Status CallResource(grpc::ServerContext* call, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    const CallResourceRequest req = FromProto(*request);
    return Dispatch(state_, call, "callResource", &req.PluginContext, [&](const Request& r) {
      const State::CallPlace place(state_);
      if (!place) return TooManyCalls();
      auto instance = state_.instances.Get(r.context, req.PluginContext);
      Result<CallResourceResponse> answer =
          instance ? Guarded<CallResourceResponse>(
                         [&] { return (*instance)->CallResource(r.context, req); })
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
      if (out.Status < 400) return Outcome{};
      // A request the resource refuses is the caller's; a failure to answer it is ours.
      return Outcome::Failed(out.Status < 500 ? ErrorSource::Downstream : ErrorSource::Plugin,
                             fmt::format("status {}", out.Status));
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

PluginServer::State::State(ServerOptions opts)
    : options(std::move(opts)),
      log(options.Logger ? options.Logger : hostlog::Logger::New({})),
      instances(options.Factory) {}

PluginServer::State::~State() = default;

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
