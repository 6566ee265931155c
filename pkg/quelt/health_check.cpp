/*
 * Runs one small job from start to end and reports the first step that fails. TestDataSource
 * builds a job client, submits the statement and waits, opens the result and reads it to its end,
 * all under a single deadline. A failure at any step goes through one lambda, which adds the
 * step's prefix, the job's ID if there is one and the time spent so far. Plain-text secrets do not
 * fail the check and only add a warning to its details.
 */
#include "pkg/quelt/health_check.h"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/quelt/reader.h"
#include "common/duration_text.h"
#include "platform/sqlds/datasource.h"

namespace quelt::pkg::quelt {

namespace {

using platform::plugin::CheckHealthResult;
using platform::plugin::HealthStatus;

// The list must not be empty, as front() is read when there is a single key; the caller checks
// that. With {"sk"} the text speaks of the secret key and "it", with both keys of "them".
std::string PlainSecretsWarning(const std::vector<std::string>& keys) {
  const bool both = keys.size() > 1;
  const std::string what = both                   ? "The access key and the secret key are"
                           : keys.front() == "ak" ? "The access key is"
                                                  : "The secret key is";
  return fmt::format(
      "{} stored in the plain settings, which Grafana sends to every viewer's browser: move {} "
      "to the secure settings with the button on the settings page, then save.",
      what, both ? "them" : "it");
}

// Seconds are rounded to the millisecond, so 1.23456 becomes 1.235. The job ID and message are
// left out when there are none. The replace handler matters because a message may quote bytes that
// are not valid UTF-8, on which dump would otherwise throw.
std::string Details(const std::optional<std::string>& job_id, double seconds,
                    const std::string& message = "") {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (job_id) details["jobId"] = *job_id;
  details["seconds"] = std::round(seconds * 1000) / 1000;
  if (!message.empty()) details["message"] = message;
  return details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CheckHealthResult TestDataSource(const Context& context, const client::quelt::Config& config,
                                 const HealthCheckOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // A limit of zero leaves 30 seconds, 5 seconds gives 5, and 60 seconds still gives 30.
  std::chrono::milliseconds limit = kHealthCheckLimit;
  if (options.QueryTimeout > std::chrono::milliseconds(0)) {
    limit = std::min(limit, options.QueryTimeout);
  }
  // The same context serves the submission, the wait and the read, so the limit covers their sum
  // and not each step.
  const Context limited = context.WithDeadline(
      Context::Clock::now() + limit,
      fmt::format("the health check timed out after {}", FormatDuration(limit)));
  // The failure lambda captures this by reference, so it must be set right after the submission
  // for later failures to name the job.
  std::optional<std::string> job_id;
  const auto failed = [&](const char* step, const std::string& cause) {
    return CheckHealthResult{HealthStatus::Error, step + cause, Details(job_id, elapsed())};
  };

  auto api = client::quelt::NewQueltClient(config);
  if (!api) return failed(kSigningInFailed, api.error().message());
  const client::quelt::Quelt quelt(std::make_shared<const client::quelt::Config>(config),
                                   std::move(*api), options.Sleep);

  const auto finished = quelt.SubmitSync(limited, kHealthStatement, {});
  job_id = finished.JobId;
  if (auto failure = client::quelt::JobFailure(finished)) {
    // A submission that got no answer (status 0: the service cannot be reached), whose signature
    // or key was refused (401) or whose key has no rights (403) fails the sign-in; any other
    // refusal, such as a wrong queue or database, and a job that failed are the job's.
    const int status = finished.HttpStatusCode;
    // Once a job ID exists, the same status is put down to the job. A 400 without an ID also
    // counts as the job's failure.
    const bool refused = !job_id && (status == 0 || status == 401 || status == 403);
    return failed(refused ? kSigningInFailed : kTestJobFailed, *failure);
  }

  auto reader = client::quelt::OpenResult(limited, config, finished);
  if (!reader) return failed(kResultReadFailed, reader.error().message());
  std::vector<std::string_view> fields;
  // The values are not looked at. The rows are read to the end because a read error may show only
  // after the result has opened.
  for (;;) {
    auto more = (*reader)->ReadText(&fields);
    if (!more) {
      (void)(*reader)->Close();
      return failed(kResultReadFailed, more.error().message());
    }
    if (!*more) break;
  }
  (void)(*reader)->Close();
  const std::string warning =
      options.PlainSecrets.empty() ? "" : PlainSecretsWarning(options.PlainSecrets);
  return {HealthStatus::Ok, platform::sqlds::kHealthOk, Details(job_id, elapsed(), warning)};
}

}  // namespace quelt::pkg::quelt
