/*
 * Runs a query as a service job in three steps that must come in order: StartQuery submits the SQL
 * and returns the job id, QueryStatus is polled until the job ends, and GetRows opens the result
 * from the status that QueryStatus left in Detail. The client is made on first use and then
 * shared. The SQL and start time of a submitted job are kept under the mutex until its end is
 * seen, for the job-end count and the failure log.
 */
#include "pkg/quelt/async_jobs.h"

#include <fmt/format.h>

#include "client/logutils/log.h"
#include "client/quelt/reader.h"
#include "client/sqldriver/reader.h"

namespace quelt::pkg::quelt {

namespace v1 = client::quelt::v1;
using platform::sqlds::JobStatus;

QueltJobs::QueltJobs(client::quelt::Config config)
    : config_(std::make_shared<const client::quelt::Config>(std::move(config))) {}

// The lock also covers creation, so concurrent first calls make one client. A failure is not
// stored, and the next call tries again.
Result<std::shared_ptr<const client::quelt::Quelt>> QueltJobs::Client() {
  std::lock_guard lock(mutex_);
  if (quelt_) return quelt_;
  auto api = client::quelt::NewQueltClient(*config_);
  if (!api) return Fail(api.error());
  quelt_ = std::make_shared<const client::quelt::Quelt>(config_, std::move(*api));
  return quelt_;
}

namespace {
// Jobs remembered at once; the oldest is dropped beyond.
constexpr size_t kRememberedJobs = 10000;
}  // namespace

void QueltJobs::Remember(const std::string& job_id, const std::string& sql) {
  std::lock_guard lock(mutex_);
  // An id in the order whose job was already taken erases nothing, so the loop runs until the map
  // itself is below the limit.
  while (!submitted_order_.empty() && submitted_.size() >= kRememberedJobs) {
    submitted_.erase(submitted_order_.front());
    submitted_order_.pop_front();
  }
  // An id already present keeps its first SQL and time and is not queued twice.
  if (submitted_.emplace(job_id, Submitted{sql, std::chrono::steady_clock::now()}).second) {
    submitted_order_.push_back(job_id);
  }
}

// Removes the entry, so a later poll of the same ended job finds no start time and logs no SQL.
std::optional<QueltJobs::Submitted> QueltJobs::TakeSubmitted(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto found = submitted_.find(job_id);
  if (found == submitted_.end()) return std::nullopt;
  Submitted taken = std::move(found->second);
  submitted_.erase(found);
  // Its place in the order is dropped when the order is next trimmed, or here when it is first.
  while (!submitted_order_.empty() && !submitted_.contains(submitted_order_.front())) {
    submitted_order_.pop_front();
  }
  return taken;
}

std::chrono::milliseconds QueltJobs::PauseBeforePoll(int polls) const {
  return client::quelt::pauseBeforePoll(polls);
}

Result<std::string> QueltJobs::StartQuery(const Context& context, const std::string& sql) {
  auto quelt = Client();
  if (!quelt) return Fail(quelt.error());
  const v1::CreateSqlJobResponse created = (*quelt)->SubmitAsync(context, sql, {});
  if (created.IsSuccess.value_or(false) && created.JobId) {
    Remember(*created.JobId, sql);
    return *created.JobId;
  }
  // Without an id the job could not be polled, so an accepted job that lacks one is an error.
  if (created.IsSuccess.value_or(false)) {
    return Fail("submit sql:" + sql + " quelt error:the service accepted the job without a job_id");
  }
  return Fail(created.Message.value_or("submit sql:" + sql + " quelt error:"));
}

Result<JobStatus> QueltJobs::QueryStatus(const Context& context, const std::string& job_id) {
  auto quelt = Client();
  if (!quelt) return Fail(quelt.error());
  v1::ShowSqlJobStatusResponse status = (*quelt)->Poll(context, job_id);
  const auto seconds = [](const std::optional<Submitted>& submitted) -> std::optional<double> {
    if (!submitted) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - submitted->at).count();
  };
  // An answer without a status is counted as the job's end, and its entry is dropped.
  if (!status.Status) {
    client::quelt::CountJobEnd(status, seconds(TakeSubmitted(job_id)));
    return Fail(status.Message.value_or("get status jobId:" + job_id + " sys error:"));
  }
  const std::string state = status.Status->Value();
  // A state not named here counts as running, and the entry stays for the next poll.
  if (state != "FINISHED" && state != "FAILED" && state != "CANCELLED") {
    return JobStatus{.Status = JobStatus::State::Running};
  }
  const std::optional<Submitted> submitted = TakeSubmitted(job_id);
  client::quelt::CountJobEnd(status, seconds(submitted));
  if (auto failure = client::quelt::JobFailure(status)) {
    if (submitted) {
      client::logutils::DefaultLogger().FromContext(context)->Info(
          fmt::format("submit sql:{} quelt error:{}", submitted->sql, *failure));
    }
    // A failed job is still a successful status query; an error Result means the status could not
    // be had.
    return JobStatus{.Status = JobStatus::State::Failed, .Message = *failure};
  }
  // Moved only now, since CountJobEnd and JobFailure read it above.
  return JobStatus{.Status = JobStatus::State::Finished, .Detail = std::move(status)};
}

Result<platform::sql::Rows> QueltJobs::GetRows(const Context& context, const JobStatus& finished) {
  // The pointer form of any_cast gives null, not an exception, when Detail is empty or holds
  // another type.
  const auto* status = std::any_cast<v1::ShowSqlJobStatusResponse>(&finished.Detail);
  if (status == nullptr) return Fail("the job's status is not this driver's");
  auto reader = client::quelt::OpenResult(context, *config_, *status);
  if (!reader) return Fail(reader.error());
  return platform::sql::Rows::Of(
      std::make_unique<client::sqldriver::driverReader>(std::move(*reader)));
}

}  // namespace quelt::pkg::quelt
