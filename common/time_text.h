// The fixed text forms of instants that the services and the host speak, all in UTC, written and
// read with <chrono> calendar types. Parsers accept exactly their form and refuse impossible
// dates and times (2023-02-29, 24:00, a 60th second).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

using SysTime = std::chrono::system_clock::time_point;
using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "20240131T235959Z": the cloud API's signing date; whole seconds, rounded down.
std::string FormatCompactUtc(SysTime when);
std::optional<SysTime> ParseCompactUtc(std::string_view text);

// "Tue, 27 Mar 2007 19:36:42 GMT": HTTP's date (IMF-fixdate); whole seconds, rounded down.
std::string FormatHttpDate(SysTime when);

// "2024-01-31T23:59:59Z": an RFC 3339 date-time in whole seconds, rounded down.
std::string FormatRfc3339Seconds(SysTime when);

// An RFC 3339 date-time ("2026-03-05T08:09:10.5Z", "2026-03-05T10:09:10+02:00"): an optional
// fraction (digits past the ninth ignored), then "Z" or an offset. Times that 64-bit nanoseconds
// cannot hold (before 1677 or after 2262) are refused rather than wrapped.
std::optional<NanoTime> ParseRfc3339(std::string_view text);

}  // namespace quelt
