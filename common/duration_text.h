// Durations as text in the form Grafana and its plug-ins use everywhere (Go's): "1.5s", "250ms",
// "5m0s", "1h2m3s". Operators read them in log lines and error texts, and write them in settings.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quelt {

// `d` in the shortest exact form: below a second in ns, µs or ms with a fraction ("1.5ms"),
// otherwise hours, minutes and seconds ("1h0m0s", "2m3.5s"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A sequence of decimal numbers each with a unit (ns, us, µs, ms, s, m, h), optionally signed:
// "300ms", "1.5h", "2h45m", "-1m"; "0" alone is zero. Fails with
// `time: invalid duration "<text>"`, or `time: missing unit in duration "<text>"`, or
// `time: unknown unit "<unit>" in duration "<text>"`, as Go does.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quelt
