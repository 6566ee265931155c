/*
 * Runs SQL as jobs on the remote service and counts how they end. NewQueltClient builds the signed
 * HTTP client; SubmitAsync sends a job, Poll asks once for its status, Wait repeats Poll with
 * pauses, and SubmitSync joins these from start to end. Once the client exists, failures come back
 * as ordinary responses with IsSuccess false, not as errors. SubmitAsync counts submissions that
 * fail, while the end of an accepted job is counted by CountJobEnd, which SubmitSync calls itself;
 * code that pairs SubmitAsync with Wait has to call it too.
 */
#include "client/quelt/quelt.h"

#include <thread>

#include "client/brumo/brumo.h"
#include "client/logutils/log.h"
#include "cloud-sdk/core/credentials.h"
#include "cloud-sdk/core/endpoints.h"
#include "cloud-sdk/core/hc_http_client.h"
#include "cloud-sdk/core/response.h"
#include "common/metrics.h"

namespace quelt::client::quelt {

namespace {

// The jobs of all queries: sent, ended (by terminal status, or "error" when the submission or
// the polling failed or stopped), status calls, and time from submission to a terminal status.
metrics::Counter& jobs_submitted = metrics::Registry::Default().NewCounter(
    "quelt_jobs_submitted_total", "SQL jobs submitted to the service");
metrics::CounterVec& jobs_finished = metrics::Registry::Default().NewCounterVec(
    "quelt_jobs_finished_total",
    "SQL jobs ended, by terminal status, or error when the submission or polling failed",
    {"status"});
metrics::Counter& job_polls = metrics::Registry::Default().NewCounter(
    "quelt_job_polls_total", "Job status calls sent to the service");
metrics::Histogram& job_duration = metrics::Registry::Default().NewHistogram(
    "quelt_job_duration_seconds", "Time from a job's submission to its terminal status",
    {0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600});

}  // namespace

namespace core = ::quelt::cloud_sdk::core;

namespace {

constexpr std::string_view kKavrinEngine = "kavrinEngine";

// The match is exact, and a status not listed here, even an unknown one, keeps Wait polling until
// the context ends or a poll fails.
bool isTerminal(const std::string& status) {
  return status == "FINISHED" || status == "FAILED" || status == "CANCELLED";
}

// Logs the text before moving it into the error. The unexpected value converts to a Result of
// whatever type the caller returns.
std::unexpected<Error> logAndFail(std::string text) {
  logutils::DefaultLogger().Info(text);
  return Fail(std::move(text));
}

}  // namespace

// Builds the client in steps and stops at the first that fails: credentials, SQL endpoint, storage
// endpoint, HTTP client. Each failure is logged with the cause in its text. Nothing is sent to
// submit a job here.
Result<std::shared_ptr<v1::QueltClient>> NewQueltClient(const Config& config) {
  auto credentials = core::NewCredentialsBuilder()
                         .WithAk(config.AccessKey)
                         .WithSk(config.SecretKey)
                         .WithProjectId(config.ProjectId)
                         .SafeBuild();
  if (!credentials) return logAndFail("new quelt client error:" + credentials.error().message());

  core::HttpConfig httpConfig;
  httpConfig.Timeout = std::chrono::seconds(120);
  // A failed call goes straight back to the caller; repeating a submission could start the same
  // SQL twice.
  httpConfig.Retries = 0;
  httpConfig.SigningAlgorithm = "HmacSHA256";
  httpConfig.IgnoreContentTypeForGetRequest = false;

  auto endpoint = core::QueltSqlEndpoint(config.Region);
  if (!endpoint) return logAndFail("init http client error:" + endpoint.error().message());
  // The result is read from storage after the job: a storage endpoint that can never serve it
  // (http://) fails here, before a job is started for nothing.
  if (auto storage = brumo::CheckStorageEndpoint(config.Region); !storage) {
    return logAndFail(storage.error().message());
  }

  auto client = core::NewHcHttpClientBuilder()
                    .WithRegion(core::Region{config.Region, {*endpoint}})
                    .WithCredential(*credentials)
                    .WithHttpConfig(httpConfig)
                    .SafeBuild();
  if (!client) return logAndFail("init http client error:" + client.error().message());
  return std::make_shared<v1::QueltClient>(*client);
}

// The argument is the number of polls already made. Counts 0 to 60 give 61 pauses of one second,
// and from 61 on the pause is three seconds, so a long job is asked about less often.
std::chrono::milliseconds pauseBeforePoll(int polls) {
  return polls <= 60 ? std::chrono::seconds(1) : std::chrono::seconds(3);
}

Quelt::Quelt(std::shared_ptr<const Config> config,
             std::shared_ptr<const v1::QueltClient> queltClient, Sleep sleep)
    : config_(std::move(config)),
      queltClient_(std::move(queltClient)),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([](const Context& context, std::chrono::milliseconds pause) {
                       return context.Sleep(pause);
                     })) {}

// Sends one job and returns without waiting for it. The caller must look at IsSuccess: a context
// that has ended, a failed call and a refusal by the service all come back as a response without
// success.
v1::CreateSqlJobResponse Quelt::SubmitAsync(const Context& context, const std::string& sql,
                                            const std::vector<std::string>& conf) const {
  const auto log = logutils::DefaultLogger().FromContext(context);
  v1::CreateSqlJobRequestBody body;
  body.Sql = sql;
  // An exact match is needed for the other engine; an empty or differently spelled setting runs on
  // Spark.
  body.EngineType = config_->EngineType == kKavrinEngine
                        ? v1::CreateSqlJobRequestBodyEngineType::KavrinEngine()
                        : v1::CreateSqlJobRequestBodyEngineType::Spark();
  body.CurrentCatalog = config_->Catalog;
  body.Currentdb = config_->Database;
  body.QueueName = config_->QueueName;
  body.Conf = conf;
  // Added after the caller's entries. The assignment above gives Conf a value even when conf is
  // empty, so there is a list to append to.
  body.Conf->emplace_back(kSqlAsyncConf);
  v1::CreateSqlJobRequest request;
  request.Body = std::move(body);

  // Read once and used for both the counters and the call. If the context has already ended,
  // nothing is sent and neither counter moves, so a job that was never submitted is not counted as
  // one that ended.
  const std::optional<std::string> ended = context.Err();
  if (!ended) jobs_submitted.Inc();
  auto response = ended ? Result<v1::CreateSqlJobResponse>(Fail(*ended))
                        : queltClient_->CreateSqlJob(request, context);
  if (!response) {
    if (!ended) jobs_finished.With({"error"}).Inc();
    const std::string text = "submit sql:" + sql + " sys  error:" + response.error().message();
    log->Info(text);
    v1::CreateSqlJobResponse failed;
    failed.IsSuccess = false;
    failed.Message = text;
    // The service's refusal keeps its HTTP status, so that callers can tell a refused signature.
    if (const auto* refusal = response.error().As<core::ServiceResponseError>()) {
      failed.HttpStatusCode = refusal->StatusCode;
    }
    return failed;
  }
  // An answer without "is_success" is no acceptance either.
  if (!response->IsSuccess.value_or(false)) {
    // The refused job's end is counted here, which is why SubmitSync does not count it again.
    jobs_finished.With({"error"}).Inc();
    log->Info("submit sql:" + sql + " quelt error:" + response->Message.value_or(""));
  }
  return *response;
}

namespace {

// Leaves Status unset on purpose: Wait stops on a response without one, and CountJobEnd records it
// as "error". Setting a status here would break both.
v1::ShowSqlJobStatusResponse FailedPoll(const Context& context, const std::string& jobId,
                                        const std::string& cause) {
  const std::string text = "get status jobId:" + jobId + " sys error:" + cause;
  logutils::DefaultLogger().FromContext(context)->Info(text);
  v1::ShowSqlJobStatusResponse response;
  response.IsSuccess = false;
  response.Message = text;
  response.JobId = jobId;
  return response;
}

}  // namespace

// Makes one status call, or none when the context has already ended. On return a missing Status
// means that the poll failed, whatever the reason.
v1::ShowSqlJobStatusResponse Quelt::Poll(const Context& context, const std::string& jobId) const {
  const auto failed = [&](const std::string& cause) { return FailedPoll(context, jobId, cause); };
  if (auto ended = context.Err()) return failed(*ended);
  v1::ShowSqlJobStatusRequest request;
  request.JobId = jobId;
  // Counted before the call, so calls that fail are included.
  job_polls.Inc();
  auto response = queltClient_->ShowSqlJobStatus(request, context);
  if (!response) return failed(response.error().message());
  // Without a status the job could be polled for ever: end it as a failed poll instead.
  if (!response->Status) return failed("the status answer has no status");
  return std::move(*response);
}

// Pauses, polls and repeats until the status is terminal. One failed poll ends the wait; it is not
// tried again. Giving up stops the polling here and sends no request to cancel the job.
v1::ShowSqlJobStatusResponse Quelt::Wait(const Context& context, const std::string& jobId) const {
  // A starting value that is not terminal, so the loop body runs at least once and result comes
  // from a real poll.
  std::string status = "LAUNCHING";
  int polls = 0;
  v1::ShowSqlJobStatusResponse result;
  while (!isTerminal(status)) {
    // A context that ends during the pause or before it stops the polling here.
    const bool slept = sleep_(context, pauseBeforePoll(polls));
    // The context's own reason is reported first. A sleep that stops early while the context is
    // still live is reported as cancelled.
    if (auto ended = context.Err()) return FailedPoll(context, jobId, *ended);
    if (!slept) return FailedPoll(context, jobId, std::string(kContextCanceled));
    result = Poll(context, jobId);
    if (!result.Status) return result;
    status = result.Status->Value();
    ++polls;
  }
  return result;
}

// Expects the response that ended a wait. A job that ran and failed counts under its own status,
// "FAILED", as long as the status call itself succeeded; without success or without a status it
// counts as "error", and its time is left out of the histogram. Pass no seconds when the start
// time is not known.
void CountJobEnd(const v1::ShowSqlJobStatusResponse& ended, std::optional<double> seconds) {
  if (ended.IsSuccess.value_or(false) && ended.Status) {
    jobs_finished.With({ended.Status->Value()}).Inc();
    if (seconds) job_duration.Observe(*seconds);
  } else {
    jobs_finished.With({"error"}).Inc();
  }
}

v1::ShowSqlJobStatusResponse Quelt::SubmitSync(const Context& context, const std::string& sql,
                                               const std::vector<std::string>& conf) const {
  // Taken before the submission, so the measured time includes the submitting call as well as the
  // pauses and polls.
  const auto submitted = std::chrono::steady_clock::now();
  v1::CreateSqlJobResponse created = SubmitAsync(context, sql, conf);
  std::optional<std::string> message = created.Message;
  // A refused submission skips this block with the message SubmitAsync gave it.
  if (created.IsSuccess.value_or(false)) {
    if (created.JobId) {
      v1::ShowSqlJobStatusResponse ended = Wait(context, *created.JobId);
      CountJobEnd(
          ended,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - submitted).count());
      // Returned as Wait left it, so after a failed poll it carries no Status, unlike the response
      // built below for a job that never started.
      return ended;
    }
    // Accepted without a job to poll: nothing could ever report its end.
    jobs_finished.With({"error"}).Inc();
    message = "submit sql:" + sql + " quelt error:the service accepted the job without a job_id";
    logutils::DefaultLogger().FromContext(context)->Info(*message);
  }
  v1::ShowSqlJobStatusResponse response;
  response.IsSuccess = false;
  // Gives the caller a terminal status even though no job exists to report one.
  response.Status = v1::ShowSqlJobStatusResponseStatus::Failed();
  response.Message = message ? *message : "submit sql:" + sql + " quelt error:";
  // Passes on the HTTP status SubmitAsync kept from a refusal, so it can be told apart from other
  // failures here too.
  response.HttpStatusCode = created.HttpStatusCode;
  return response;
}

}  // namespace quelt::client::quelt
