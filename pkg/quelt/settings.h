// Loads and validates one data source's settings into the client library's Config, and the row
// limit that the framework applies to its queries.
#pragma once

#include <chrono>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/quelt/config.h"
#include "common/result.h"
#include "platform/plugin/instance_settings.h"

namespace quelt::pkg::quelt {

// The plain settings JSON holds "region", "projectId", "catalog", "database", "queue", "ak",
// "sk" and "engine" as strings (absent, null and "" all count as empty); the secure "sk" wins
// over the plain one when non-empty. Fails at the first empty required field, in that order.
Result<client::quelt::Config> LoadQueltConfig(
    const platform::plugin::DataSourceInstanceSettings& settings);

// The rows a query keeps when the settings do not say: as Grafana's own SQL data sources.
inline constexpr int64_t kDefaultRowLimit = 1'000'000;

// The plain settings' "rowLimit", a JSON number: the rows a query keeps, 0 for no limit;
// kDefaultRowLimit when absent or null. Any other value fails with "rowLimit param should be a
// non-negative integer (0 means no limit)"; text that is not a settings object fails as
// LoadQueltConfig does.
Result<int64_t> LoadRowLimit(const platform::plugin::DataSourceInstanceSettings& settings);

// The plain settings' "queryTimeout": how long a query may run before it stops with "query timed
// out after <duration>". A JSON number of seconds, a text of digits (seconds) or a duration text
// such as "5m" or "1m30s"; zero, absent or null means no limit. Anything else, or a negative
// time, fails with kQueryTimeoutError.
inline constexpr std::string_view kQueryTimeoutError =
    "queryTimeout param should be a number of seconds or a duration such as \"5m\"";
Result<std::chrono::milliseconds> LoadQueryTimeout(
    const platform::plugin::DataSourceInstanceSettings& settings);

// The plain settings' "decimalsAsNumbers": whether DECIMAL columns become float64 fields (true)
// or keep their exact text (false, also when absent or null). Anything but a JSON boolean fails
// with kDecimalsAsNumbersError.
inline constexpr std::string_view kDecimalsAsNumbersError =
    "decimalsAsNumbers param should be true or false";
Result<bool> LoadDecimalsAsNumbers(const platform::plugin::DataSourceInstanceSettings& settings);

// The plain settings' "resultReuseMinutes": for how long a finished job's result answers a query
// of the same SQL again instead of a new job. A JSON number of minutes (fractions allowed); zero,
// absent or null means never. Anything else fails with kResultReuseError.
inline constexpr std::string_view kResultReuseError =
    "resultReuseMinutes param should be a non-negative number of minutes";
Result<std::chrono::milliseconds> LoadResultReuse(
    const platform::plugin::DataSourceInstanceSettings& settings);

// The secrets ("ak", "sk") whose non-empty value sits in the plain settings, which Grafana sends
// to every viewer's browser; empty when there are none or the text is not a settings object.
std::vector<std::string> SecretsInPlainSettings(
    const platform::plugin::DataSourceInstanceSettings& settings);

}  // namespace quelt::pkg::quelt
