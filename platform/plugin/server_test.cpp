/*
 * Runs a plug-in server on a private Unix socket inside the test process and calls it through
 * generated gRPC stubs, checking parallelism, thread limits, error mapping, metrics, logging and
 * shutdown. ServerTest starts the server with a factory that hands out one shared GateInstance,
 * and a test steers a call through its data: the first query's RefID picks what the instance does,
 * the data source's JSON picks whether the factory fails. The instance's mutex and condition
 * variable let a test wait until a known number of queries is held before it acts. Two log sinks
 * stand in for the logger's output, one throwing on a chosen line and one keeping lines as JSON.
 * The last two tests cover protocol negotiation, the socket folder and the handshake line without
 * a server.
 */
#include "platform/plugin/server.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/plugin/handshake.h"
#include "platform/plugin/socket_folder.h"
#include "proto/backend.grpc.pb.h"
#include "proto/goplugin.grpc.pb.h"
#include "proto/health.grpc.pb.h"

namespace quelt::platform::plugin {
namespace {

using namespace std::chrono_literals;

// An instance whose queries hold until `expected` of them are running at once, so a server that
// cannot run that many calls side by side shows up as a shortfall rather than a hang.
class GateInstance : public Instance {
 public:
  // With `expected` equal to the number of calls the gate opens by itself once all have arrived;
  // with one more than that number it stays shut until Release.
  explicit GateInstance(int expected) : expected_(expected) {}

  // Only the first query's RefID is looked at: "wait", "throw" and "fail" are special, and any
  // other name goes through the gate. A request without queries makes at(0) throw.
  Result<QueryDataResponse> QueryData(const Context& context,
                                      const QueryDataRequest& request) override {
    const std::string& ref = request.Queries.at(0).RefID;
    if (ref == "wait") {
      // Holds until the request's context ends, as a query polling its job would.
      {
        // The lock ends with this block. Holding it through the sleep below would block WaitUntil
        // and every other query that needs the mutex.
        std::lock_guard lock(mutex_);
        ++running_;
        cv_.notify_all();
      }
      // The day is only a ceiling: the tests count on the sleep returning as soon as the context
      // ends.
      context.Sleep(24h);
      std::lock_guard lock(mutex_);
      --running_;
      // Ended() takes an empty text to mean "not yet", so a non-empty fallback is stored even when
      // the context reports no cause.
      ended_ = context.Err().value_or("not ended");
      cv_.notify_all();
      QueryDataResponse stopped;
      stopped.Responses[ref] = DataResponse::Failure(DownstreamError(ended_));
      return stopped;
    }
    // Leaves before running_ is touched, so a throwing query does not disturb the counts.
    if (ref == "throw") throw std::runtime_error("boom");
    // The failure sits inside the response, so the gRPC call itself still succeeds while its
    // metrics and log line report an error.
    if (ref == "fail") {
      QueryDataResponse failed;
      failed.Responses[ref] = DataResponse::Failure(DownstreamError("bad query"));
      return failed;
    }
    std::unique_lock lock(mutex_);
    ++running_;
    peak_ = std::max(peak_, running_);
    cv_.notify_all();
    // The gate tests peak_, which does not fall, rather than running_. With 120 expected, the
    // 120th arrival sets peak_ to 120 and everyone may go; testing running_ would shut the gate
    // again as soon as the first one left and made it 119. After 60 seconds a query goes on
    // regardless, and the low peak shows the shortfall.
    cv_.wait_for(lock, 60s, [&] { return peak_ >= expected_; });
    --running_;
    QueryDataResponse response;
    frames::Frame frame;
    frame.RefID = ref;
    frame.Fields.emplace_back("v", frames::FieldType::Int64).AppendInt64(peak_);
    response.Responses[ref].Frames.push_back(std::move(frame));
    return response;
  }
  Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, "fine", ""};
  }
  Result<CallResourceResponse> CallResource(const Context&,
                                            const CallResourceRequest& request) override {
    // Echoes the path in a header and the body unchanged, with 201 rather than the usual 200, so a
    // test can tell that each part came from here.
    return CallResourceResponse{201, {{"X-Path", {request.Path}}}, request.Body};
  }

  int Peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  // The cause a waiting query saw its context end with, once it has.
  std::string Ended() {
    // Waits because the client can learn of its cancellation before the query has woken and stored
    // the cause. Gives an empty string if nothing arrives within a minute.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 60s, [&] { return !ended_.empty(); });
    return ended_;
  }

  // Lets every held query finish now.
  void Release() {
    std::lock_guard lock(mutex_);
    // peak_ >= 0 holds at once, so held queries leave and later ones pass straight through.
    // Queries named "wait" do not use the gate and are unaffected.
    expected_ = 0;
    cv_.notify_all();
  }
  // Waits (a minute at most) until `done` holds of the queries running; Poke wakes the wait when
  // something else it reads has changed.
  bool WaitUntil(const std::function<bool(int running)>& done) {
    // `done` runs with mutex_ held, so it must not call Peak, Ended or another method here that
    // locks it. False means the minute passed without the condition holding.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return done(running_); });
  }
  void Poke() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }

 private:
  // The peak at which the gate opens; guarded by mutex_ like the fields below, and 0 after
  // Release.
  int expected_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Queries now inside the gate or the "wait" branch; those that throw or fail at once are not
  // counted.
  int running_ = 0;
  // The highest running_ seen by a query entering the gate. A "wait" query raises running_ but
  // does not update this.
  int peak_ = 0;
  std::string ended_;
};

// `json` serves as both the settings and the uid: "bad" gives a data source with uid "bad", while
// "{}" gets the uid "ds", which the log test expects as dsUid. The update time stays 1, so
// repeated calls describe the same unchanged data source.
pluginv2::PluginContext DataSourceContext(const std::string& json) {
  pluginv2::PluginContext context;
  context.set_orgid(1);
  context.set_pluginid("test-datasource");
  auto* ds = context.mutable_datasourceinstancesettings();
  ds->set_uid(json == "{}" ? "ds" : json);  // distinct data sources, distinct instances
  ds->set_jsondata(json);
  ds->set_lastupdatedms(1);
  return context;
}

// Members are destroyed in reverse order: the channel first, then the server, then the listener
// with its socket folder, and the fixture's hold on the instance last. Keep the declarations in
// this order, since the server uses what stands above it.
class ServerTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave by a plain return. They leave only this helper,
  // not the test that called it.
  void StartServer(int expected_parallel, std::shared_ptr<hostlog::Logger> logger = nullptr,
                   int max_threads = kMaxServerThreads,
                   int max_data_calls = kMaxServerThreads - kReservedServerThreads) {
    // Made before the server because the factory below reads instance_ through `this`.
    instance_ = std::make_shared<GateInstance>(expected_parallel);
    auto listener = PrivateUnixListener(SocketParent(nullptr), "test-datasource");
    ASSERT_TRUE(listener.has_value());
    listener_ = *listener;
    auto server = PluginServer::Start(
        {.PluginID = "test-datasource",
         .Factory = [this](const Context&, const DataSourceInstanceSettings& s)
             -> Result<std::shared_ptr<Instance>> {
           // The two ways a factory can fail, an error returned and an exception thrown; the tests
           // expect the first to be reported as "downstream" and the second as "plugin".
           if (s.JSONData == "bad") return Fail("region param should config in datasource");
           if (s.JSONData == "throw") throw std::runtime_error("factory broke");
           // The same object for each working data source, so its counters cover all calls of the
           // test.
           return instance_;
         },
         .Logger = logger ? logger : hostlog::Logger::New({.level = hostlog::Level::Error}),
         .MaxThreads = max_threads,
         .MaxDataCalls = max_data_calls},
        listener_.GrpcAddress);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    grpc::ChannelArguments args;
    // -1 lifts the client's limit on the size of a received message.
    args.SetMaxReceiveMessageSize(-1);
    channel_ =
        grpc::CreateCustomChannel(listener_.GrpcAddress, grpc::InsecureChannelCredentials(), args);
  }

  std::shared_ptr<GateInstance> instance_;
  // Must be kept for as long as the server is used: the socket's folder is removed with it.
  Listener listener_;
  std::unique_ptr<PluginServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServerTest, ServesAHundredBlockingQueriesAtOnce) {
  constexpr int kCalls = 120;
  // The gate needs all 120 queries at once. A server running fewer side by side would leave them
  // waiting for the full 60 seconds and then show a smaller peak.
  StartServer(kCalls);
  auto stub = pluginv2::Data::NewStub(channel_);
  std::atomic<int> ok = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kCalls; ++i) {
    // The synchronous stub blocks its caller, so each call needs a client thread. `i` is copied
    // because the loop goes on changing it.
    clients.emplace_back([&, i] {
      pluginv2::QueryDataRequest request;
      *request.mutable_plugincontext() = DataSourceContext("{}");
      request.add_queries()->set_refid("q" + std::to_string(i));
      pluginv2::QueryDataResponse response;
      grpc::ClientContext context;
      // The order matters: the answer's map is read only after the call is known to have
      // succeeded.
      if (stub->QueryData(&context, request, &response).ok() &&
          response.responses().at("q" + std::to_string(i)).frames_size() == 1) {
        ++ok;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(instance_->Peak(), kCalls);
  EXPECT_EQ(ok, kCalls);
}

// Data calls are served through callbacks: a call that waits for its answer holds none of the
// server's threads, so more calls wait at once than the server has threads.
TEST_F(ServerTest, WaitingDataCallsHoldNoServerThread) {
  constexpr int kCalls = 20;
  constexpr int kThreads = 8;
  // 20 queries bring the peak to 20, short of the 21 the gate asks for, so none leaves before
  // Release.
  StartServer(kCalls + 1, nullptr, kThreads);  // every query holds until released
  auto stub = pluginv2::Data::NewStub(channel_);
  std::atomic<int> ok = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.emplace_back([&, i] {
      pluginv2::QueryDataRequest request;
      *request.mutable_plugincontext() = DataSourceContext("{}");
      request.add_queries()->set_refid("q" + std::to_string(i));
      pluginv2::QueryDataResponse response;
      grpc::ClientContext context;
      if (stub->QueryData(&context, request, &response).ok()) ++ok;
    });
  }
  // Reaching 20 held queries with MaxThreads at 8 is the actual proof; the success count at the
  // end only shows that the held calls are answered too.
  ASSERT_TRUE(instance_->WaitUntil([&](int running) { return running == kCalls; }));
  instance_->Release();
  for (auto& client : clients) client.join();
  EXPECT_EQ(ok, kCalls);
}

// Data calls that hold every place they may are refused beyond it at once, and never starve the
// health checks and metrics of threads.
TEST_F(ServerTest, DataCallsBeyondTheirShareAreRefusedAndHealthAndMetricsAnswerThroughout) {
  constexpr int kDataCalls = 4;
  // Four data calls may run and the gate asks for five, so the four stay put. Should a fifth be
  // let in by mistake, it would open the gate and succeed, and the status check below would fail.
  StartServer(kDataCalls + 1, nullptr, /*max_threads=*/16, kDataCalls);
  auto data = pluginv2::Data::NewStub(channel_);
  // Makes a new ClientContext for each call, as gRPC does not allow one to be used twice.
  auto query = [&](const std::string& ref, pluginv2::QueryDataResponse* response) {
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = DataSourceContext("{}");
    request.add_queries()->set_refid(ref);
    grpc::ClientContext context;
    return data->QueryData(&context, request, response);
  };
  std::vector<std::thread> held;
  for (int i = 0; i < kDataCalls; ++i) {
    held.emplace_back([&, i] {
      pluginv2::QueryDataResponse response;
      EXPECT_TRUE(query("q" + std::to_string(i), &response).ok());
    });
  }
  // Without this wait the extra call could arrive before the four places are taken and be
  // accepted.
  ASSERT_TRUE(instance_->WaitUntil([&](int running) { return running == kDataCalls; }));

  pluginv2::QueryDataResponse refused;
  const grpc::Status status = query("one too many", &refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), kTooManyCalls);
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel_);
  // Repeated while the four queries are still held, so an answer cannot come from a place they
  // gave back. The health check goes through the same instance, whose CheckHealth takes no lock.
  for (int i = 0; i < 20; ++i) {
    pluginv2::CheckHealthRequest health_request;
    *health_request.mutable_plugincontext() = DataSourceContext("{}");
    pluginv2::CheckHealthResponse health;
    grpc::ClientContext health_call;
    ASSERT_TRUE(diagnostics->CheckHealth(&health_call, health_request, &health).ok());
    EXPECT_EQ(health.message(), "fine");
    pluginv2::CollectMetricsResponse metrics;
    grpc::ClientContext metrics_call;
    ASSERT_TRUE(
        diagnostics->CollectMetrics(&metrics_call, pluginv2::CollectMetricsRequest(), &metrics)
            .ok());
    EXPECT_NE(metrics.metrics().prometheus().find("grafana_plugin_request_total"),
              std::string::npos);
  }

  instance_->Release();
  // Joined before the next query so that the four calls have ended; its success then shows that
  // their places are free again.
  for (auto& thread : held) thread.join();
  pluginv2::QueryDataResponse after;
  EXPECT_TRUE(query("after", &after).ok());
}

TEST_F(ServerTest, AnswersEveryServiceAndSurvivesAThrowingInstance) {
  // A gate of one opens for the first ordinary query, so nothing here waits. The calls run one
  // after another on one server, each showing that it survived those before.
  StartServer(1);
  grpc::health::v1::HealthCheckRequest health_request;
  health_request.set_service("plugin");
  grpc::health::v1::HealthCheckResponse health;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(
        grpc::health::v1::Health::NewStub(channel_)->Check(&context, health_request, &health).ok());
    EXPECT_EQ(health.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }

  auto data = pluginv2::Data::NewStub(channel_);
  {
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = DataSourceContext("{}");
    request.add_queries()->set_refid("throw");
    pluginv2::QueryDataResponse response;
    grpc::ClientContext context;
    grpc::Status status = data->QueryData(&context, request, &response);
    // An exception out of the instance gives UNKNOWN; one raised in the handler itself gives
    // INTERNAL, as a later test checks.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "internal error: boom");
  }
  {
    // A data source whose instance cannot be made: every query carries the creation error.
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = DataSourceContext("bad");
    request.add_queries()->set_refid("A");
    request.add_queries()->set_refid("B");
    pluginv2::QueryDataResponse response;
    grpc::ClientContext context;
    // The call succeeds although no instance exists: the creation error is repeated under each
    // RefID, here "A" and "B".
    ASSERT_TRUE(data->QueryData(&context, request, &response).ok());
    ASSERT_EQ(response.responses_size(), 2);
    for (const auto& [ref, r] : response.responses()) {
      EXPECT_EQ(r.error(), "region param should config in datasource") << ref;
      EXPECT_EQ(r.errorsource(), "downstream");
      EXPECT_EQ(r.status(), 500);
    }
  }

  auto diagnostics = pluginv2::Diagnostics::NewStub(channel_);
  {
    pluginv2::CheckHealthRequest request;
    *request.mutable_plugincontext() = DataSourceContext("bad");
    pluginv2::CheckHealthResponse response;
    grpc::ClientContext context;
    // A health check has no per-query answers, so the creation error becomes an ERROR status with
    // its text as the message, again in a successful call.
    ASSERT_TRUE(diagnostics->CheckHealth(&context, request, &response).ok());
    EXPECT_EQ(response.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(response.message(), "region param should config in datasource");
  }
  {
    pluginv2::CollectMetricsRequest request;
    pluginv2::CollectMetricsResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(diagnostics->CollectMetrics(&context, request, &response).ok());
    // The space after the name keeps a longer metric name with the same beginning from matching.
    EXPECT_NE(response.metrics().prometheus().find("process_max_fds "), std::string::npos);
    EXPECT_NE(response.metrics().prometheus().find("process_resident_memory_bytes "),
              std::string::npos);
  }
  {
    pluginv2::CallResourceRequest request;
    *request.mutable_plugincontext() = DataSourceContext("{}");
    request.set_path("echo");
    request.set_body("payload");
    grpc::ClientContext context;
    // The resource answer is a stream, so it is read with Read, and the call's own status comes
    // from Finish afterwards.
    auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(&context, request);
    pluginv2::CallResourceResponse response;
    ASSERT_TRUE(reader->Read(&response));
    EXPECT_EQ(response.code(), 201);
    EXPECT_EQ(response.body(), "payload");
    EXPECT_EQ(response.headers().at("X-Path").values(0), "echo");
    EXPECT_TRUE(reader->Finish().ok());
  }
}

// Keeps the lines; refuses (throws) the line of a query that failed, which the handler writes.
class RefusingSink : public hostlog::Sink {
 public:
  void WriteLine(std::string_view line) override {
    // Throws before anything is stored. Other lines are kept, among them the one in which the
    // server reports this very failure.
    if (line.find(R"("@message":"Partial data response error")") != std::string_view::npos) {
      throw std::runtime_error("log sink broke");
    }
    std::lock_guard lock(mutex_);
    lines_ += line;
  }
  std::string Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

TEST_F(ServerTest, WhatAFactoryOrAHandlerThrowsBecomesThatCallsError) {
  auto sink = std::make_shared<RefusingSink>();
  // The logger writes into the sink, so an exception from WriteLine surfaces inside whichever
  // server code was logging.
  StartServer(1, hostlog::Logger::New({.level = hostlog::Level::Debug, .output = sink}));
  auto data = pluginv2::Data::NewStub(channel_);
  {
    // The factory throws: no instance, so each query carries the failure.
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = DataSourceContext("throw");
    request.add_queries()->set_refid("A");
    pluginv2::QueryDataResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(data->QueryData(&context, request, &response).ok());
    // A thrown factory error gets the "internal error: " prefix; a returned one, as for "bad",
    // keeps its text as it is.
    EXPECT_EQ(response.responses().at("A").error(), "internal error: factory broke");
    EXPECT_EQ(response.responses().at("A").errorsource(), "plugin");
  }
  {
    // The handler throws after the instance answered (its line of the failed query fails).
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = DataSourceContext("{}");
    // The instance answers normally with a failed query; the handler then logs that failure and
    // the sink throws, so the whole call fails instead of carrying "bad query".
    request.add_queries()->set_refid("fail");
    pluginv2::QueryDataResponse response;
    grpc::ClientContext context;
    const grpc::Status status = data->QueryData(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "internal error: log sink broke");
  }
  EXPECT_NE(sink->Lines().find(R"("error":"internal error: log sink broke")"), std::string::npos)
      << sink->Lines();
  // And the server goes on serving.
  pluginv2::CheckHealthRequest request;
  *request.mutable_plugincontext() = DataSourceContext("bad");
  pluginv2::CheckHealthResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(
      pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&context, request, &response).ok());
  EXPECT_EQ(response.message(), "region param should config in datasource");
}

// Captures every line, for tests that read them back as JSON.
class LineSink : public hostlog::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    // Parsing throws on a line that is not JSON, so each line must be one complete JSON value.
    lines_.push_back(nlohmann::json::parse(line));
  }
  // Returns copies in the order written, so the caller can read them without the lock while the
  // server goes on logging. Each captured line must have "@message", since the lookup on a const
  // object does not check for a missing key.
  std::vector<nlohmann::json> WithMessage(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> found;
    for (const auto& line : lines_) {
      if (line["@message"] == message) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> lines_;
};

// The value of one series in a metrics text, 0 when it is not there.
double SeriesValue(const std::string& text, const std::string& series) {
  // The line break and the space pin the whole series at the start of a line, so comment lines and
  // longer names do not match. A series on the very first line would not be found.
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  // Skips the line break, the series and the space: for "a\nfoo 3\n" and "foo", `at` is 1 and the
  // number starts at 1 + 3 + 2 = 6. stod stops at the end of the line.
  return std::stod(text.substr(at + series.size() + 2));
}

TEST_F(ServerTest, ACancelledCallEndsItsQueryAndEveryRequestIsCountedAndLoggedOnce) {
  auto sink = std::make_shared<LineSink>();
  StartServer(1, hostlog::Logger::New({.level = hostlog::Level::Info, .output = sink}));
  const auto metrics_text = [&] {
    pluginv2::CollectMetricsResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(pluginv2::Diagnostics::NewStub(channel_)
                    ->CollectMetrics(&context, pluginv2::CollectMetricsRequest(), &response)
                    .ok());
    return response.metrics().prometheus();
  };
  const std::string ok_series =
      R"(grafana_plugin_request_total{endpoint="queryData",status="ok",status_source="plugin"})";
  const std::string cancelled_series =
      R"(grafana_plugin_request_total{endpoint="queryData",status="cancelled",status_source="downstream"})";
  const std::string failed_series =
      R"(grafana_plugin_request_total{endpoint="queryData",status="error",status_source="downstream"})";
  // Later checks compare differences against this text, so whatever the counters already hold does
  // not matter.
  const std::string before = metrics_text();

  auto data = pluginv2::Data::NewStub(channel_);
  {
    // The host gives up on a query that waits: its context ends at once and the call ends.
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = DataSourceContext("{}");
    request.mutable_plugincontext()->mutable_user()->set_login("ann");
    request.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_name("Quelt prod");
    request.add_queries()->set_refid("wait");
    grpc::ClientContext context;
    // The second field of this header is the trace id, which must reappear as traceId in the log
    // lines of this call.
    context.AddMetadata("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    pluginv2::QueryDataResponse response;
    // The call below blocks this thread, so the cancel comes from another. It waits for running ==
    // 1 to be sure the query has reached the instance, not merely left the client.
    std::thread canceller([&] {
      instance_->WaitUntil([](int running) { return running == 1; });
      context.TryCancel();
    });
    const grpc::Status status = data->QueryData(&context, request, &response);
    // Joined before `context` goes out of scope, because the thread uses it.
    canceller.join();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(instance_->Ended(), "context canceled");
  }
  // "ok" passes the gate of one, and "fail" returns a failed query; both calls succeed as far as
  // gRPC is concerned.
  for (const char* ref : {"ok", "fail"}) {
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = DataSourceContext("{}");
    request.add_queries()->set_refid(ref);
    pluginv2::QueryDataResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(data->QueryData(&context, request, &response).ok());
  }

  // The handler may still be finishing the cancelled call when the host has its answer.
  std::string after;
  // Polls for up to a minute (600 times 100 ms). When time runs out the loop just ends, and the
  // checks below report what is absent.
  for (int tries = 0; tries < 600; ++tries) {
    after = metrics_text();
    // Its line is written just after it is counted.
    if (SeriesValue(after, cancelled_series) > SeriesValue(before, cancelled_series) &&
        sink->WithMessage("Plugin Request Completed").size() == 3) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(SeriesValue(after, cancelled_series) - SeriesValue(before, cancelled_series), 1);
  EXPECT_EQ(SeriesValue(after, ok_series) - SeriesValue(before, ok_series), 1);
  // Counted as an error although the call returned OK, because the status follows the failed query
  // inside the response.
  EXPECT_EQ(SeriesValue(after, failed_series) - SeriesValue(before, failed_series), 1);
  EXPECT_EQ(
      SeriesValue(after, R"(grafana_plugin_request_duration_seconds_count{endpoint="queryData"})") -
          SeriesValue(before,
                      R"(grafana_plugin_request_duration_seconds_count{endpoint="queryData"})"),
      3);
  // At least one rather than an exact number, since each round of the polling above is a metrics
  // call too.
  EXPECT_GE(
      SeriesValue(
          after,
          R"(grafana_plugin_request_total{endpoint="collectMetrics",status="ok",status_source="plugin"})"),
      1);

  const auto completed = sink->WithMessage("Plugin Request Completed");
  ASSERT_EQ(completed.size(), 3u);  // metrics calls write no line
  // The cancelled call may finish after the later calls: its line is found by its status.
  const auto with_status = [&](const char* status) {
    for (const nlohmann::json& line : completed) {
      if (line["status"] == status) return line;
    }
    ADD_FAILURE() << "no line with status " << status;
    return nlohmann::json::object();
  };
  const nlohmann::json cancelled = with_status("cancelled");
  EXPECT_EQ(cancelled["@level"], "error");
  for (const auto& [key, value] :
       std::map<std::string, std::string>{{"endpoint", "queryData"},
                                          {"status", "cancelled"},
                                          {"statusSource", "downstream"},
                                          {"pluginId", "test-datasource"},
                                          {"dsUid", "ds"},
                                          {"dsName", "Quelt prod"},
                                          {"uname", "ann"},
                                          {"traceId", "4bf92f3577b34da6a3ce929d0e0e4736"}}) {
    EXPECT_EQ(cancelled[key], value) << key;
  }
  // Checks the unit's last letter only, so both "s" and "ms" pass.
  EXPECT_TRUE(cancelled["duration"].get<std::string>().ends_with("s"));
  EXPECT_EQ(with_status("ok")["@level"], "info");
  // That request sent no traceparent header, so the field is left out rather than written empty.
  EXPECT_FALSE(with_status("ok").contains("traceId"));
  EXPECT_EQ(with_status("error")["@level"], "error");

  auto partial = sink->WithMessage("Partial data response error");
  // One line each for "wait" and "fail"; the query that succeeded writes none.
  ASSERT_EQ(partial.size(), 2u);
  // The cancelled call may log after the later ones, so the pair is put in a fixed order before it
  // is compared.
  if (partial[0]["refID"] != "wait") std::swap(partial[0], partial[1]);
  EXPECT_EQ(partial[0]["refID"], "wait");
  EXPECT_EQ(partial[0]["error"], "context canceled");
  EXPECT_EQ(partial[0]["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(partial[1]["refID"], "fail");
  EXPECT_EQ(partial[1]["error"], "bad query");
  EXPECT_EQ(partial[1]["statusSource"], "downstream");

  // The worker is free again.
  pluginv2::QueryDataRequest request;
  *request.mutable_plugincontext() = DataSourceContext("{}");
  request.add_queries()->set_refid("again");
  pluginv2::QueryDataResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(data->QueryData(&context, request, &response).ok());
  EXPECT_EQ(response.responses().at("again").error(), "");
}

TEST_F(ServerTest, HostShutdownEndsTheLongLivedStreamsAndStops) {
  StartServer(1);
  grpc::ClientContext stdio_context;
  ::plugin::Empty empty;
  auto stdio = ::plugin::GRPCStdio::NewStub(channel_)->StreamStdio(&stdio_context, empty);
  grpc::ClientContext broker_context;
  auto broker = ::plugin::GRPCBroker::NewStub(channel_)->StartStream(&broker_context);
  // Sends a message on the broker stream, so it is in use when the shutdown comes.
  ASSERT_TRUE(broker->Write(::plugin::ConnInfo()));

  // Wait blocks until a stop is requested, so it needs its own thread while this one sends
  // Shutdown. True means that no call outlived the grace period, so the open streams did not hold
  // up the stop.
  std::thread waiter([&] { EXPECT_TRUE(server_->Wait()); });
  grpc::ClientContext context;
  ::plugin::Empty reply;
  EXPECT_TRUE(::plugin::GRPCController::NewStub(channel_)->Shutdown(&context, empty, &reply).ok());
  waiter.join();

  ::plugin::StdioData data;
  // With the server stopped, a Read that returns false shows that the stream ended without
  // delivering a message.
  EXPECT_FALSE(stdio->Read(&data));
  ::plugin::ConnInfo info;
  EXPECT_FALSE(broker->Read(&info));
}

TEST(HandshakeTest, ProtocolVersionNegotiation) {
  // A null pointer, meaning the host offers no list, gives version 2.
  EXPECT_EQ(NegotiateProtocolVersion(nullptr), 2);
  EXPECT_EQ(NegotiateProtocolVersion("2"), 2);
  EXPECT_EQ(NegotiateProtocolVersion("1, 2"), 2);
  auto old = NegotiateProtocolVersion("1");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(),
            "incompatible plug-in protocol: the host offers versions \"1\", this plug-in speaks 2");
  EXPECT_FALSE(NegotiateProtocolVersion("").has_value());
  // Entries are compared whole: "22" contains the digit 2 but does not offer version 2.
  EXPECT_FALSE(NegotiateProtocolVersion("22").has_value());
}

TEST(HandshakeTest, PrivateSocketFolderAndHandshakeLine) {
  // Declared outside the block so the path can still be checked after the listener is gone.
  std::string dir;
  {
    auto listener = PrivateUnixListener(SocketParent(nullptr), "test-datasource");
    ASSERT_TRUE(listener.has_value());
    dir = std::filesystem::path(listener->Address).parent_path();
    const auto perms = std::filesystem::status(dir).permissions();
    // Read, write and execute for the owner and nothing for group or others.
    EXPECT_EQ(perms, std::filesystem::perms::owner_all);
    EXPECT_EQ(HandshakeLine(2, *listener), "1|2|unix|" + listener->Address + "|grpc\n");
    // The same line for TCP: WithPort puts the port into the loopback address, and the network
    // field changes from "unix" to "tcp".
    EXPECT_EQ(HandshakeLine(2, WithPort(LoopbackListener(), 4321)),
              "1|2|tcp|127.0.0.1:4321|grpc\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // A parent folder that does not exist is an error; it is not created.
  EXPECT_FALSE(PrivateUnixListener("/nonexistent/folder", "test-datasource").has_value());
}

}  // namespace
}  // namespace quelt::platform::plugin
