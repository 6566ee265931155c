// Save & test: runs "SELECT 1" as a job on the data source's queue and reads its result from
// storage, exactly as a query would, so that wrong keys, a wrong queue or missing storage access
// show here rather than on the first dashboard.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/quelt/config.h"
#include "client/quelt/quelt.h"
#include "common/context.h"
#include "platform/plugin/backend.h"

namespace quelt::pkg::quelt {

inline constexpr const char* kHealthStatement = "SELECT 1";
// The longest a health check waits; a shorter query time limit of the data source wins.
inline constexpr std::chrono::seconds kHealthCheckLimit{30};

// What failed, ahead of the service's or storage's own message.
inline constexpr const char* kSigningInFailed = "Signing in to the SQL service failed: ";
inline constexpr const char* kTestJobFailed = "The test job (SELECT 1) failed: ";
inline constexpr const char* kResultReadFailed =
    "Reading the test job's result from storage failed: ";

struct HealthCheckOptions {
  // The data source's query time limit; zero for none.
  std::chrono::milliseconds QueryTimeout{0};
  // The secrets found in the plain settings ("ak", "sk"): the check still passes and warns.
  std::vector<std::string> PlainSecrets;
  // Paces the status polls; the real clock when empty.
  client::quelt::Quelt::Sleep Sleep;
};

// OK with "Data source is working" and details {"jobId", "seconds"} (and "message" when secrets
// sit in the plain settings); otherwise ERROR with the step that failed and its cause.
platform::plugin::CheckHealthResult TestDataSource(const Context& context,
                                                   const client::quelt::Config& config,
                                                   const HealthCheckOptions& options);

}  // namespace quelt::pkg::quelt
