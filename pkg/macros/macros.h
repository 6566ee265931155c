// The time macros of Quelt queries: "timeFilter", "timeFrom", "timeTo" and "timeGroup". Times
// are the query's range in UTC written "2024-03-09 01:00:00" (fractions of a second dropped);
// column expressions are used exactly as written.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/sqlds/macros.h"
#include "platform/sqlds/query.h"

namespace quelt::pkg::macros {

// "C >= 'start' AND C <= 'end'"; exactly one argument.
Result<std::string> macroTimeFilter(const platform::sqlds::Query& query,
                                    const std::vector<std::string>& args);
// "C >= 'start'"; exactly one argument.
Result<std::string> macroTimeFrom(const platform::sqlds::Query& query,
                                  const std::vector<std::string>& args);
// "C <= 'end'"; exactly one argument.
Result<std::string> macroTimeTo(const platform::sqlds::Query& query,
                                const std::vector<std::string>& args);
// The date parts of C from the unit ("minute", "hour", "day", "month", "year") up to the year,
// as select-list columns; an unknown unit gives "". Exactly two arguments.
Result<std::string> macroTimeGroup(const platform::sqlds::Query& query,
                                   const std::vector<std::string>& args);

// The four macros by name.
platform::sqlds::Macros QueltMacros();

// A point in time as the macros write it, in UTC.
std::string FormatMacroTime(std::chrono::system_clock::time_point when);

}  // namespace quelt::pkg::macros
