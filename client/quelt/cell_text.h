// The text of one result value, read as its column's type: the rules the result reader applies
// to every field, without allocation on the way to a value. Each answers nullopt for text its
// type does not take; InvalidValue makes the reader's error for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "client/data/data.h"
#include "common/result.h"

namespace quelt::client::quelt {

// A signed 64-bit decimal integer: an optional sign, then digits only.
std::optional<int64_t> ParseInt64Text(std::string_view text);

// A floating-point number in decimal or exponent form (hexadecimal too, and an infinity or
// not-a-number text in any letter case). A value too large in magnitude for the type fails; one
// too small becomes zero or a subnormal as usual. White space anywhere fails.
std::optional<double> ParseDoubleText(std::string_view text);
std::optional<float> ParseFloatText(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false forms ("0", "f", ...).
std::optional<bool> ParseBoolText(std::string_view text);

// "YYYY-MM-DD" of a day that exists, as midnight of that day in the local time zone.
std::optional<data::TimePoint> ParseDateText(std::string_view text);

// The day of "YYYY-MM-DD" text, when it exists.
std::optional<std::chrono::year_month_day> ParseDayText(std::string_view text);

// Midnight of `day` in the local time zone.
data::TimePoint LocalMidnight(std::chrono::year_month_day day);

// LocalMidnight, remembered: asking the zone's rules costs a system call or two each time, so a
// reader of many dates asks once per distinct day. Holds at most a few thousand days.
class LocalMidnights {
 public:
  data::TimePoint Of(std::chrono::year_month_day day);

 private:
  std::unordered_map<int, data::TimePoint> known_;
};

// Milliseconds since 1970 as a decimal integer.
std::optional<data::TimePoint> ParseTimestampText(std::string_view text);

// "Invalid <what> value:<text>", logged at Info as the reader does, as an error.
Error InvalidValue(std::string_view what, std::string_view text);

}  // namespace quelt::client::quelt
