// A few metrics of this process in the Prometheus text format, for the host's CollectMetrics:
// CPU time, resident and virtual memory, open file descriptors, threads and start time. Read
// from /proc on each call; a figure that cannot be read is left out.
#pragma once

#include <string>

namespace quelt::platform::plugin {

std::string ProcessMetricsText();

}  // namespace quelt::platform::plugin
