// The SQL text written into a placeholder for one argument value.
#pragma once

#include <string>

#include "platform/sql/value.h"

namespace quelt::client::sqldriver {

// Integers in decimal; floating point in shortest form (1e+06, 100000, 1e-05, "+Inf", "NaN");
// true/false; text as an escaped single-quoted literal; NULL; bytes as unhex('0AFF'); a point in
// time as timestamp'2024-03-09 07:05:00.120' in the local time zone.
std::string argText(const platform::sql::Value& value);

}  // namespace quelt::client::sqldriver
