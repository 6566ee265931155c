// The job client of the SQL analytics service: runs one SQL statement as a job and waits for it
// to end. NewQueltClient builds the signed API client from a Config; a Quelt pairs that client
// with its Config and submits (SubmitAsync), polls (Wait) or does both (SubmitSync). Failures of
// the service or the transport come back inside the response records (IsSuccess false and a
// Message), after one Info line on DefaultLogger; the process never stops for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/quelt/config.h"
#include "cloud-sdk/services/quelt/v1/quelt_client.h"
#include "common/context.h"
#include "common/result.h"

namespace quelt::client::quelt {

namespace v1 = ::quelt::cloud_sdk::services::quelt::v1;

// Appended to the configuration list of every submitted job.
inline constexpr std::string_view kSqlAsyncConf = "quelt.sql.sqlasync.enabled=true";

// Builds the API client: credentials from the access and secret keys and the project, a
// 120-second exchange limit, no retries, "HmacSHA256", and the region's SQL service endpoint
// (QUELT_SQL_ENDPOINT replaces it). Nothing is contacted unless the project is empty, in which
// case it is looked up. Fails with "new quelt client error:" or "init http client error:" followed
// by the cause, after logging that same text.
Result<std::shared_ptr<v1::QueltClient>> NewQueltClient(const Config& config);

// How long to pause before the next status poll after `polls` earlier polls: 1 second for the
// first 61 polls, 3 seconds from the 62nd on.
std::chrono::milliseconds pauseBeforePoll(int polls);

// Counts a job's end in the metrics: its final status (or "error" for a failed poll) and, when
// known, the seconds from its submission.
void CountJobEnd(const v1::ShowSqlJobStatusResponse& ended, std::optional<double> seconds);

class Quelt {
 public:
  // Pauses between polls: waits `pause` or until `context` ends, and answers whether the whole
  // pause passed with the context alive.
  using Sleep = std::function<bool(const Context& context, std::chrono::milliseconds pause)>;

  // `sleep` paces the polling; Context::Sleep on the real clock when empty.
  Quelt(std::shared_ptr<const Config> config, std::shared_ptr<const v1::QueltClient> queltClient,
        Sleep sleep = {});

  // Submits `sql` as a job with `conf` plus kSqlAsyncConf, on the engine "kavrinEngine" when the
  // Config names exactly that, else "spark". Never fails: a failed call gives IsSuccess false and
  // Message "submit sql:<sql> sys  error:<cause>"; a rejected job is the service's answer. A
  // context that has ended fails so, with its cause, before anything is sent.
  v1::CreateSqlJobResponse SubmitAsync(const Context& context, const std::string& sql,
                                       const std::vector<std::string>& conf) const;

  // Polls the job's status until "FINISHED", "FAILED" or "CANCELLED" and returns the last
  // answer whole. Never fails: a failed poll gives IsSuccess false, JobId and Message
  // "get status jobId:<id> sys error:<cause>". The end of `context` (a cancel, a time limit) is
  // such a cause: it is checked before every poll and wakes the pause between polls, so no
  // status call follows it. The job itself is left to the service.
  v1::ShowSqlJobStatusResponse Wait(const Context& context, const std::string& jobId) const;

  // One status call: the job's status as the service reports it. Never fails: a failed call, an
  // answer without a status or a context that has ended (checked before anything is sent) give
  // IsSuccess false, JobId and Message "get status jobId:<id> sys error:<cause>".
  v1::ShowSqlJobStatusResponse Poll(const Context& context, const std::string& jobId) const;

  // SubmitAsync, then Wait on an accepted job; an unsuccessful submission gives IsSuccess false,
  // Status "FAILED", no JobId, and the submission's Message and HTTP status (0 when no answer
  // came).
  v1::ShowSqlJobStatusResponse SubmitSync(const Context& context, const std::string& sql,
                                          const std::vector<std::string>& conf) const;

  const Config& config() const { return *config_; }
  const std::shared_ptr<const Config>& sharedConfig() const { return config_; }
  const v1::QueltClient& queltClient() const { return *queltClient_; }

 private:
  const std::shared_ptr<const Config> config_;
  const std::shared_ptr<const v1::QueltClient> queltClient_;
  const Sleep sleep_;
};

}  // namespace quelt::client::quelt
