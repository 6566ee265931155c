/*
 * Runs the job client against an in-process fake HTTPS service and checks the requests it sends,
 * the pauses it takes, the records it returns and the lines it logs. Serve starts the service and
 * points the environment at it, so it has to come before MakeQuelt, which builds a real API client
 * and swaps the clock for a function that only records pauses. The tests then compare pauses_, the
 * service's recorded requests and a LogCapture with exact expected texts. Tests of NewQueltClient
 * and pauseBeforePoll need no job service and stand apart from the fixture.
 */
#include "client/quelt/quelt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"

#include <cstdlib>

#include "cloud-sdk/core/credentials.h"
#include "testing/fake_cloud/fake_service.h"
#include "testing/fake_cloud/signature_verifier.h"

namespace quelt::client::quelt {
namespace {

using ::quelt::testing::FakeService;
using ::quelt::testing::RecordedRequest;
using ::quelt::testing::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive enough that a plain substring search over requests and log output shows whether the
// key slipped into either.
constexpr char kSecret[] = "Sk-Quelt-Do-Not-Leak-42";

using ::quelt::testing::ScopedEnv;

// The values are positional, so they follow the member order of Config. The project is not empty,
// which keeps client building from looking one up over the network.
Config TestConfig() { return Config{"r1", "proj", "cat", "db", "q", "AK-Q", kSecret, "spark"}; }

// Every Info line written while the object lives, with its level checked.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  // gtest allows one capture at a time: a capture nobody read ends here, not in the next test.
  ~LogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> Messages() {
    // The capture can be fetched only once, so the first call ends it and keeps the text. Later
    // calls parse that same text again, lines logged after the first call are not seen, and
    // Output() is empty until Messages() has run.
    if (!taken_) output_ = ::testing::internal::GetCapturedStderr();
    taken_ = true;
    std::vector<std::string> messages;
    size_t start = 0;
    for (size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
      // Parsing with exceptions off turns a line that is not JSON into a discarded value, so other
      // text on stderr is skipped instead of ending the test. Text after the last newline is not
      // looked at.
      const auto line = nlohmann::json::parse(output_.substr(start, end - start), nullptr, false);
      if (line.is_discarded() || !line.contains("@message")) continue;
      EXPECT_EQ(line["@level"], "info");
      messages.push_back(line["@message"].get<std::string>());
    }
    return messages;
  }
  const std::string& Output() const { return output_; }

 private:
  std::string output_;
  bool taken_ = false;
};

// A fake SQL service: accepts one job ("j-1" unless told otherwise) and answers its status polls
// from `statuses` in turn, the last one repeating.
class JobServiceTest : public ::testing::Test {
 protected:
  void Serve(Reply submit, std::vector<Reply> statuses) {
    // Restore the environment of an earlier Serve before setting it again.
    ca_.reset();
    // Resetting first matters because an assignment would build the new ScopedEnv before
    // destroying the old one, and the old one's restore would then undo the new setting.
    endpoint_.reset();
    service_.reset();
    auto polls = ::quelt::testing::Sequence(std::move(statuses));
    // Anything that is not a submission takes the next scripted status, so a stray request would
    // use up an answer meant for a poll. Tests that expect no poll pass an empty list.
    service_ = std::make_unique<FakeService>([submit, polls](const RecordedRequest& request) {
      if (request.path.ends_with("/submit-job")) return submit;
      return polls(request);
    });
    endpoint_ = std::make_unique<ScopedEnv>("QUELT_SQL_ENDPOINT", service_->Endpoint());
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", FakeService::CaFile());
  }

  // Builds the client from the current environment, so a test that wants another endpoint must set
  // it before this call. The returned Quelt holds a pause function that points at this fixture and
  // must not outlive it.
  Quelt MakeQuelt(Config config = TestConfig()) {
    auto client = NewQueltClient(config);
    EXPECT_TRUE(client) << client.error().message();
    return Quelt(std::make_shared<const Config>(config), *client,
                 [this](const Context& context, milliseconds pause) {
                   // The pause is recorded before the hook runs, so the hook's count includes the
                   // current pause. No real time passes. The context is read after the hook, so a
                   // cancel made there reports this very pause as cut short.
                   pauses_.push_back(pause);
                   if (on_pause_) on_pause_(context, pauses_.size());
                   return !context.Err();
                 });
  }

  std::vector<RecordedRequest> StatusCalls() const {
    std::vector<RecordedRequest> calls;
    for (const auto& request : service_->Requests()) {
      if (request.path.ends_with("/status")) calls.push_back(request);
    }
    return calls;
  }

  static Reply Accepted(const std::string& jobId = "j-1") {
    return Reply{
        200,
        nlohmann::json{
            {"is_success", true}, {"message", ""}, {"job_id", jobId}, {"job_type", "QUERY"}}
            .dump()};
  }
  // `extra` is pasted in just before the closing brace and must therefore start with a comma, as
  // in ,"result_path":"x".
  static Reply Status(const std::string& status, const std::string& extra = "") {
    return Reply{200, R"({"job_id":"j-1","status":")" + status +
                          R"(","is_success":true,)"
                          R"("message":"")" +
                          extra + "}"};
  }

  // Declared ahead of the two environment guards, so it is destroyed after them: the variables are
  // restored while the service they name still exists. Serve resets in the same order.
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<ScopedEnv> endpoint_, ca_;
  // Grows over the whole test, also across several Serve calls, so a count is only meaningful when
  // the test has run a single job.
  std::vector<milliseconds> pauses_;
  // Called in each pause with the pauses so far, for tests that end the context mid-way.
  std::function<void(const Context&, size_t)> on_pause_;
};

TEST_F(JobServiceTest, RunsAJobUntilItFinishes) {
  Serve(Accepted(), {Status("RUNNING"), Status("RUNNING"),
                     Status("FINISHED", R"(,"result_path":"brumo://b/r","detail":"{}")")});
  LogCapture log;
  const auto response =
      MakeQuelt().SubmitSync(Context::Background(), "select * from t where a < 1 & b > 2", {});
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(response.IsSuccess, true);
  EXPECT_EQ(response.Status->Value(), "FINISHED");
  EXPECT_EQ(response.ResultPath, "brumo://b/r");
  EXPECT_EQ(response.Detail, "{}");
  EXPECT_EQ(response.JobId, "j-1");
  // Three polls give three pauses, because each poll, the first included, has a pause in front of
  // it.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{seconds(1), seconds(1), seconds(1)}));

  const auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1.0/proj/jobs/submit-job");
  // Compared byte for byte: the key order, the unescaped < and & and the closing newline are all
  // part of the expected body.
  EXPECT_EQ(requests[0].body,
            "{\"sql\":\"select * from t where a < 1 & b > 2\",\"engine_type\":\"spark\","
            "\"current_catalog\":\"cat\",\"currentdb\":\"db\",\"queue_name\":\"q\","
            "\"conf\":[\"quelt.sql.sqlasync.enabled=true\"]}\n");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/v1.0/proj/jobs/j-1/status");
  }
  for (const auto& request : requests) {
    // An empty string from the verifier means that the signature matched. The header values are
    // searched as well, since signing must use the secret without sending it.
    EXPECT_EQ(::quelt::testing::VerifySignature(request, "AK-Q", kSecret), "");
    EXPECT_THAT(request.target + request.body, Not(HasSubstr(kSecret)));
    for (const auto& [name, value] : request.headers) EXPECT_THAT(value, Not(HasSubstr(kSecret)));
  }
}

TEST_F(JobServiceTest, PollsEverySecondSixtyOneTimesThenEveryThreeSeconds) {
  // The script has 70 RUNNING answers, two inserted at positions 20 and 21, and a final CANCELLED,
  // 73 in all. Were "finished" or "LAUNCHING" taken for an end, the job would stop near poll 21
  // instead of poll 73. Pauses 1 to 61 last one second and the remaining 12 three seconds.
  std::vector<Reply> statuses(70, Status("RUNNING"));
  statuses.insert(statuses.begin() + 20, Status("finished"));  // not a final status
  statuses.insert(statuses.begin() + 21, Status("LAUNCHING"));
  statuses.push_back(Status("CANCELLED"));
  Serve(Accepted(), statuses);
  const auto response = MakeQuelt().SubmitSync(Context::Background(), "select 1", {});
  EXPECT_EQ(response.Status->Value(), "CANCELLED");
  ASSERT_EQ(pauses_.size(), 73u);
  for (size_t i = 0; i < pauses_.size(); ++i) {
    EXPECT_EQ(pauses_[i], i < 61 ? seconds(1) : seconds(3)) << "pause before poll " << i + 1;
  }
  EXPECT_EQ(StatusCalls().size(), 73u);
}

TEST_F(JobServiceTest, AFirstPollThatFindsTheJobDoneWaitsOnce) {
  Serve(Accepted(), {Status("FINISHED")});
  // Wait is called without a submission, which shows that it needs nothing but the job id.
  const auto response = MakeQuelt().Wait(Context::Background(), "j-1");
  EXPECT_EQ(response.Status->Value(), "FINISHED");
  EXPECT_FALSE(response.ResultPath);  // no result path is still a success
  EXPECT_EQ(pauses_, std::vector<milliseconds>{seconds(1)});
  EXPECT_EQ(StatusCalls().size(), 1u);
}

TEST_F(JobServiceTest, AFailedOrCancelledJobComesBackAsTheServiceSentIt) {
  for (const std::string status : {"FAILED", "CANCELLED"}) {
    // The answer carries is_success false but is still a good poll, so its message must arrive
    // bare, without the "get status" prefix that a failed call gets.
    Serve(Accepted(), {Status("RUNNING"),
                       Reply{200, R"({"job_id":"j-1","status":")" + status +
                                      R"(","is_success":false,"message":"Table not found: t"})"}});
    const auto response = MakeQuelt().SubmitSync(Context::Background(), "select 1 from t", {});
    EXPECT_EQ(response.Status->Value(), status);
    EXPECT_EQ(response.IsSuccess, false);
    EXPECT_EQ(response.Message, "Table not found: t");
  }
}

TEST_F(JobServiceTest, AFailedPollEndsTheWaitEvenAfterGoodOnes) {
  Serve(Accepted(), {Status("RUNNING"), Status("RUNNING"),
                     Reply{500, R"({"error_code":"QUELT.0500","error_msg":"internal"})"}});
  LogCapture log;
  const auto response = MakeQuelt().SubmitSync(Context::Background(), "select 1", {});
  // The closing newline belongs to the SDK's error text. In the log it is escaped inside the JSON
  // string, so LogCapture still sees one line.
  const std::string expected =
      "get status jobId:j-1 sys error:{\"status_code\":500,\"request_id\":\"\",\"error_code\":"
      "\"QUELT.0500\",\"error_message\":\"internal\",\"encoded_authorization_message\":\"\"}\n";
  EXPECT_EQ(response.IsSuccess, false);
  EXPECT_EQ(response.Message, expected);
  EXPECT_EQ(response.JobId, "j-1");
  // A failed poll says nothing about the job, so no status is made up for it, unlike a failed
  // submission, which reports "FAILED".
  EXPECT_FALSE(response.Status);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{expected});
  // Two good polls and the failed one: the 500 answer is not tried again.
  EXPECT_EQ(StatusCalls().size(), 3u);
}

TEST_F(JobServiceTest, ARejectedSubmissionIsReportedWithoutPolling) {
  Serve(Reply{200, R"({"is_success":false,"message":"queue q is not available"})"}, {});
  LogCapture log;
  const auto response = MakeQuelt().SubmitSync(Context::Background(), "select 1", {"a=b"});
  EXPECT_EQ(response.IsSuccess, false);
  EXPECT_EQ(response.Status->Value(), "FAILED");
  EXPECT_EQ(response.Message, "queue q is not available");
  // The log line names the statement, while the response keeps the service's message alone.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"submit sql:select 1 quelt error:queue q is not available"});
  EXPECT_TRUE(StatusCalls().empty());
  EXPECT_TRUE(pauses_.empty());
  // The caller's entries come first and the client's own setting is appended last.
  EXPECT_THAT(service_->Requests().at(0).body,
              HasSubstr("\"conf\":[\"a=b\",\"quelt.sql.sqlasync.enabled=true\"]}"));
}

TEST_F(JobServiceTest, AFailedSubmissionCallIsReportedWithoutPolling) {
  Serve(Reply{401,
              R"({"code":"APIGW.0301","message":"Incorrect IAM authentication information"})",
              "application/json",
              {{"X-Request-Id", "rq-7"}}},
        {});
  LogCapture log;
  const Quelt quelt = MakeQuelt();
  const std::string expected =
      "submit sql:select 1 sys  error:{\"status_code\":401,\"request_id\":\"rq-7\","
      "\"error_code\":\"APIGW.0301\",\"error_message\":\"Incorrect IAM authentication "
      "information\",\"encoded_authorization_message\":\"\"}\n";
  const auto created = quelt.SubmitAsync(Context::Background(), "select 1", {});
  EXPECT_EQ(created.IsSuccess, false);
  EXPECT_EQ(created.Message, expected);
  EXPECT_FALSE(created.JobId);
  // The refusal's status stays, so that a caller can tell a sign-in failure.
  EXPECT_EQ(created.HttpStatusCode, 401);
  const auto response = quelt.SubmitSync(Context::Background(), "select 1", {});
  EXPECT_EQ(response.IsSuccess, false);
  EXPECT_EQ(response.Status->Value(), "FAILED");
  EXPECT_EQ(response.Message, expected);
  EXPECT_EQ(response.HttpStatusCode, 401);
  // One line from the direct SubmitAsync and one from the submission inside SubmitSync, which adds
  // no second line of its own.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{expected, expected}));
  EXPECT_THAT(log.Output(), Not(HasSubstr(kSecret)));
  EXPECT_TRUE(StatusCalls().empty());
}

TEST_F(JobServiceTest, AnUnreachableServiceFailsTheSubmission) {
  // Starting and destroying a service yields a port that was free a moment ago and on which
  // nothing listens any more, so the connection fails quickly.
  int port;
  {
    FakeService closed([](const auto&) { return Reply{}; });
    port = closed.Port();
  }
  Serve(Accepted(), {});
  // Overrides the endpoint set by Serve. As a local it is destroyed before the fixture's guard, so
  // the two values are restored in reverse order.
  ScopedEnv endpoint("QUELT_SQL_ENDPOINT", "https://localhost:" + std::to_string(port));
  LogCapture log;
  const auto response = MakeQuelt().SubmitSync(Context::Background(), "select 1", {});
  EXPECT_EQ(response.Status->Value(), "FAILED");
  // Only the start is compared, because the rest is the transport's own wording.
  EXPECT_THAT(*response.Message,
              ::testing::StartsWith("submit sql:select 1 sys  error:POST https://localhost:" +
                                    std::to_string(port) + "/v1.0/proj/jobs/submit-job: "));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{*response.Message});
}

TEST_F(JobServiceTest, TheEngineIsKavrinOnlyWhenSpelledExactly) {
  Serve(Accepted(), {Status("FINISHED")});
  // Each pair holds the configured engine and the one expected in the body; a different first
  // letter is enough to fall back to "spark".
  const std::pair<const char*, const char*> cases[] = {
      {"kavrinEngine", "kavrinEngine"}, {"KavrinEngine", "spark"}, {"", "spark"}, {"x", "spark"}};
  for (const auto& [engine, sent] : cases) {
    Config config = TestConfig();
    config.EngineType = engine;
    MakeQuelt(config).SubmitAsync(Context::Background(), "select 1", {});
    EXPECT_THAT(service_->Requests().back().body,
                HasSubstr(std::string("\"engine_type\":\"") + sent + "\""))
        << engine;
  }
}

TEST_F(JobServiceTest, AnswersMissingWhatThePollingNeedsFailTheStatement) {
  Serve(Reply{200, R"({"is_success":true})"}, {});
  auto response = MakeQuelt().SubmitSync(Context::Background(), "select 1", {});
  EXPECT_EQ(response.IsSuccess, false);
  EXPECT_EQ(response.Status->Value(), "FAILED");
  EXPECT_EQ(response.Message,
            "submit sql:select 1 quelt error:the service accepted the job without a job_id");

  // The submission succeeds here and the second poll lacks the status, without which the polling
  // could not tell whether to go on.
  Serve(Accepted(), {Status("RUNNING"), Reply{200, R"({"job_id":"j-1","is_success":true})"}});
  response = MakeQuelt().SubmitSync(Context::Background(), "select 1", {});
  EXPECT_EQ(response.IsSuccess, false);
  EXPECT_EQ(response.Message, "get status jobId:j-1 sys error:the status answer has no status");

  // A missing is_success counts as a rejection even though a job_id is present. No message was
  // sent either, so nothing follows "error:".
  Serve(Reply{200, R"({"job_id":"j-1"})"}, {});
  response = MakeQuelt().SubmitSync(Context::Background(), "select 1", {});
  EXPECT_EQ(response.Status->Value(), "FAILED");
  EXPECT_EQ(response.Message, "submit sql:select 1 quelt error:");
}

TEST(NewQueltClientTest, BuildFailuresAreLoggedAndReturned) {
  struct Case {
    Config config;
    std::string message;
  };
  Config noKeys = TestConfig();
  noKeys.AccessKey = "";
  noKeys.SecretKey = "";
  Config noSecret = TestConfig();
  noSecret.SecretKey = "";
  Config badRegion = TestConfig();
  // Dots are allowed, so it is the slash and the question mark that make this region invalid.
  badRegion.Region = "r1.evil.example/x?";
  const Case cases[] = {
      {noKeys,
       R"(new quelt client error:{"ErrorMessage": "build credentials failed: input ak cannot be an empty string; input sk cannot be an empty string; "})"},
      {noSecret,
       R"(new quelt client error:{"ErrorMessage": "build credentials failed: input sk cannot be an empty string; "})"},
      {badRegion,
       "init http client error:invalid region: a region may hold only letters, digits, hyphens "
       "and dots"},
  };
  // Each case gets its own capture, so exactly one logged line, equal to the returned error, is
  // expected per failure.
  for (const Case& c : cases) {
    LogCapture log;
    auto client = NewQueltClient(c.config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.message);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.message});
    EXPECT_THAT(log.Output(), Not(HasSubstr(kSecret)));
  }
}

TEST(NewQueltClientTest, AStorageEndpointInClearTextFailsBeforeAnyJob) {
  ScopedEnv storage("QUELT_STORAGE_ENDPOINT", "http://127.0.0.1:9000");
  LogCapture log;
  auto client = NewQueltClient(TestConfig());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "new brumo client error:brumo: endpoint must use https: http://127.0.0.1:9000");
  // Replaces the clear-text value for the rest of the test. With only the scheme changed the
  // client builds, which ties the failure above to http.
  ScopedEnv secure("QUELT_STORAGE_ENDPOINT", "https://127.0.0.1:9000");
  EXPECT_TRUE(NewQueltClient(TestConfig()));
}

TEST(NewQueltClientTest, AnEmptyProjectIsLookedUpAndItsFailureReported) {
  // The cache outlives a single test, so it is emptied to make sure the lookup really reaches the
  // fake service.
  cloud_sdk::core::resetProjectCacheForTest();
  FakeService iam([](const RecordedRequest& request) {
    // Region r-none gets an empty project list and any other query finds one project, so a single
    // service covers both outcomes.
    if (request.query == "name=r-none") return Reply{200, R"({"projects":[]})"};
    return Reply{200, R"({"projects":[{"id":"found-1","name":"r-one"}]})"};
  });
  ScopedEnv iamEndpoint("ZIVIROVIDID_SDK_IAM_ENDPOINT", iam.Endpoint());
  ScopedEnv ca("SSL_CERT_FILE", FakeService::CaFile());
  Config config = TestConfig();
  config.ProjectId = "";
  config.Region = "r-one";
  ASSERT_TRUE(NewQueltClient(config));

  config.Region = "r-none";
  LogCapture log;
  auto client = NewQueltClient(config);
  ASSERT_FALSE(client);
  // The trace id is blank because the fake sends no such header.
  EXPECT_THAT(client.error().message(),
              ::testing::StartsWith("init http client error:failed to get project id of region "
                                    "'r-none' automatically, X-IAM-Trace-Id=, confirm that"));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{client.error().message()});
}

// The argument counts polls already made, so 60 stands for the 61st poll, the last with a
// one-second pause, and 61 for the 62nd.
TEST(PollingTest, PauseBeforePoll) {
  EXPECT_EQ(pauseBeforePoll(0), seconds(1));
  EXPECT_EQ(pauseBeforePoll(60), seconds(1));
  EXPECT_EQ(pauseBeforePoll(61), seconds(3));
  EXPECT_EQ(pauseBeforePoll(1000), seconds(3));
}

TEST_F(JobServiceTest, AnEndedContextStopsThePollingAndNothingMoreIsSent) {
  // The closing FINISHED is a stop: if the cancel were missed, the job would end and the checks
  // fail, where a repeating RUNNING would poll forever.
  std::vector<Reply> running(30, Status("RUNNING"));
  running.push_back(Status("FINISHED"));
  Serve(Accepted(), running);

  // Cancelled in the pause after the second poll: the pause wakes and no third poll is sent.
  on_pause_ = [](const Context& context, size_t pauses) {
    // The third pause comes after two polls, hence the two status calls expected below.
    if (pauses == 3) context.Cancel();
  };
  const Context request = Context::Background().WithCancel();
  LogCapture log;
  auto response = MakeQuelt().SubmitSync(request, "select 1", {});
  EXPECT_FALSE(response.IsSuccess.value_or(true));
  EXPECT_EQ(response.Message, "get status jobId:j-1 sys error:context canceled");
  EXPECT_EQ(StatusCalls().size(), 2u);
  EXPECT_THAT(log.Messages(), ::testing::ElementsAre(*response.Message));

  // A context already past its time limit sends nothing at all.
  on_pause_ = nullptr;
  // An unchanged total shows that not even the submission left the client. The text given to
  // WithDeadline comes back as the cause in the message.
  const size_t before = service_->Requests().size();
  const Context late = Context::Background().WithDeadline(Context::Clock::now() - seconds(1),
                                                          "query timed out after 1s");
  response = MakeQuelt().SubmitSync(late, "select 1", {});
  EXPECT_EQ(response.Message, "submit sql:select 1 sys  error:query timed out after 1s");
  EXPECT_EQ(service_->Requests().size(), before);
}

}  // namespace
}  // namespace quelt::client::quelt
