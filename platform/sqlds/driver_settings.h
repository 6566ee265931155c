// The fixed settings a driver adapter gives the SQL data-source framework for its instances.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/frames/fill_missing.h"

namespace quelt::platform::sqlds {

struct DriverSettings {
  // Limit on each query and health-check ping; zero means none.
  std::chrono::milliseconds Timeout{0};
  // Default fill mode for long-to-wide time series; a query's own fill mode replaces it.
  std::optional<frames::FillMissing> FillMode;
  // How often a failed query or ping is retried, the pause between tries, and the error texts
  // that allow a retry.
  int Retries = 0;
  std::chrono::milliseconds Pause{0};
  std::vector<std::string> RetryOn;
  // Whether the host's HTTP headers are put into the query model.
  bool ForwardHeaders = false;
  // Whether any failed query fails the whole request.
  bool Errors = false;
  // The rows a query keeps; a result with more is cut there and its frame gets the warning
  // notice "result truncated to <limit> rows". Zero means no limit.
  int64_t RowLimit = 0;
  // For drivers with jobs: how long a finished job's result serves a query of the same SQL
  // again, instead of a new job; zero means never.
  std::chrono::milliseconds ResultReuse{0};

  bool operator==(const DriverSettings&) const = default;
};

}  // namespace quelt::platform::sqlds
