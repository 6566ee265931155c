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

std::string PlainSecretsWarning(const std::vector<std::string>& keys) {
  const bool both = keys.size() > 1;
  const std::string what = both                 ? "The access key and the secret key are"
                           : keys.front() == "ak" ? "The access key is"
                                                  : "The secret key is";
  return fmt::format(
      "{} stored in the plain settings, which Grafana sends to every viewer's browser: move {} "
      "to the secure settings with the button on the settings page, then save.",
      what, both ? "them" : "it");
}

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
  std::chrono::milliseconds limit = kHealthCheckLimit;
  if (options.QueryTimeout > std::chrono::milliseconds(0)) {
    limit = std::min(limit, options.QueryTimeout);
  }
  const Context limited = context.WithDeadline(
      Context::Clock::now() + limit,
      fmt::format("the health check timed out after {}", FormatDuration(limit)));
  std::optional<std::string> job_id;
  const auto failed = [&](const char* step, const std::string& cause) {
    return CheckHealthResult{HealthStatus::Error, step + cause, Details(job_id, elapsed())};
  };

  auto api = client::quelt::NewQueltClient(config);
  if (!api) return failed(kSigningInFailed, api.error().message());
  const client::quelt::Quelt quelt(std::make_shared<const client::quelt::Config>(config),
                                   std::move(*api), options.Sleep);

  const auto created = quelt.SubmitAsync(limited, kHealthStatement, {});
  if (!created.IsSuccess.value_or(false) || !created.JobId) {
    // The service refuses a bad signature or an unknown key with 401 and a key without rights
    // with 403; anything else is the job's own refusal (a wrong queue or database).
    const bool refused = created.HttpStatusCode == 401 || created.HttpStatusCode == 403;
    return failed(refused ? kSigningInFailed : kTestJobFailed,
                  created.Message.value_or("the service accepted no job"));
  }
  job_id = created.JobId;
  const auto finished = quelt.Wait(limited, *job_id);
  if (auto failure = client::quelt::JobFailure(finished)) return failed(kTestJobFailed, *failure);

  auto reader = client::quelt::OpenResult(limited, config, finished);
  if (!reader) return failed(kResultReadFailed, reader.error().message());
  std::vector<std::string_view> fields;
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
