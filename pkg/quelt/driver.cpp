#include "pkg/quelt/driver.h"

namespace quelt::pkg::quelt {

platform::sqlds::DriverSettings QueltDBDriver::Settings(
    const Context&, const platform::plugin::DataSourceInstanceSettings&) const {
  return platform::sqlds::DriverSettings{
      .Timeout = std::chrono::milliseconds(0),
      .FillMode = platform::frames::FillMissing{.Mode = platform::frames::FillMode::Null},
      .Retries = 0,
      .Pause = std::chrono::milliseconds(0),
      .RetryOn = {},
      .ForwardHeaders = false,
      .Errors = false,
  };
}

}  // namespace quelt::pkg::quelt
