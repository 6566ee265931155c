/*
 * Turns the text of a result field into a number, boolean, day or time point, answering nullopt
 * for text that does not fit, which the caller can turn into an error with InvalidValue.
 * Floating-point text tries from_chars first and falls back to strtod on a terminated copy. Date
 * text passes through ParseDayText, which checks form and calendar, and then LocalMidnight, which
 * applies the local time zone. LocalMidnights puts a bounded map in front of that last step.
 */
#include "client/quelt/cell_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "client/datatype/data_type_parser.h"
#include "client/logutils/log.h"

namespace quelt::client::quelt {

namespace {

// strtod and strtof on a copy that ends in a NUL: on the stack for the lengths numbers have.
template <typename Float>
std::optional<Float> ParseWithStrtod(std::string_view field) {
  // Holds up to 63 characters and the NUL; a field of 64 or more is copied to the heap string.
  char stack[64];
  std::string heap;
  char* text = stack;
  if (field.size() < sizeof stack) {
    field.copy(stack, field.size());
    stack[field.size()] = '\0';
  } else {
    heap.assign(field);
    text = heap.data();
  }
  char* end = nullptr;
  // strtod never clears errno, so an ERANGE left by an earlier call would otherwise be taken for
  // this one's.
  errno = 0;
  Float value;
  if constexpr (std::is_same_v<Float, float>) {
    value = std::strtof(text, &end);
  } else {
    value = std::strtod(text, &end);
  }
  // Parsing must reach the end of the field: "1.5abc" stops at "a" and fails, as does a field with
  // a NUL inside it.
  if (end != text + field.size()) return std::nullopt;
  // ERANGE can also report underflow, so the infinity test tells them apart: "1e999" fails,
  // "1e-999" is kept as zero, and "inf" passes because it sets no ERANGE.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

template <typename Float>
std::optional<Float> ParseFloating(std::string_view field) {
  if (field.empty() || field.find_first_of(" \t\n\v\f\r(") != std::string_view::npos) {
    return std::nullopt;  // strtod would skip white space and take "nan(...)"
  }
  // The common decimal forms go through from_chars, which rounds exactly as strtod does; a
  // leading plus, hexadecimal text and values out of range take strtod's own path.
  Float value;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error == std::errc() && end == field.data() + field.size() &&
      field.find_first_of("xX") == std::string_view::npos) {
    return value;
  }
  return ParseWithStrtod<Float>(field);
}

// True for empty text too; ParseDayText passes pieces of fixed length, so that case does not arise
// there.
bool IsDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs text that IsDigits accepted, and short enough not to overflow: "2024" builds up as 2, 20,
// 202, 2024.
unsigned Digits(std::string_view text) {
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

}  // namespace

std::optional<int64_t> ParseInt64Text(std::string_view text) {
  auto value = datatype::ParseInt64(text);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<double> ParseDoubleText(std::string_view text) { return ParseFloating<double>(text); }

std::optional<float> ParseFloatText(std::string_view text) { return ParseFloating<float>(text); }

std::optional<bool> ParseBoolText(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::optional<std::chrono::year_month_day> ParseDayText(std::string_view text) {
  // The length is tested first, which makes the two index reads and the substr calls below stay in
  // range.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view year = text.substr(0, 4), month = text.substr(5, 2),
                         day = text.substr(8, 2);
  if (!IsDigits(year) || !IsDigits(month) || !IsDigits(day)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(Digits(year))),
                                         std::chrono::month(Digits(month)),
                                         std::chrono::day(Digits(day))};
  // The digits may still name no real day: 2023-02-29 is refused here, 2024-02-29 passes.
  if (!date.ok()) return std::nullopt;
  return date;
}

data::TimePoint LocalMidnight(std::chrono::year_month_day date) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124, 2 and 5.
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  // A negative value makes mktime work out whether daylight saving time applies on that day.
  local.tm_isdst = -1;
  const time_t seconds = std::mktime(&local);
  return data::TimePoint(std::chrono::seconds(seconds));
}

std::optional<data::TimePoint> ParseDateText(std::string_view text) {
  const auto day = ParseDayText(text);
  if (!day) return std::nullopt;
  return LocalMidnight(*day);
}

data::TimePoint LocalMidnights::Of(std::chrono::year_month_day day) {
  // The key is the number of days since 1970-01-01, negative for earlier days: 1970-01-02 is 1.
  const int key = std::chrono::sys_days(day).time_since_epoch().count();
  if (const auto found = known_.find(key); found != known_.end()) return found->second;
  // A full map is emptied whole rather than losing one entry. The lookup comes first, so a
  // remembered day never causes this. Since Of changes the map without a lock, threads must not
  // share one object unguarded.
  if (known_.size() >= 4096) known_.clear();
  return known_.emplace(key, LocalMidnight(day)).first->second;
}

std::optional<data::TimePoint> ParseTimestampText(std::string_view text) {
  const auto millis = ParseInt64Text(text);
  if (!millis) return std::nullopt;
  return data::TimePoint(std::chrono::milliseconds(*millis));
}

Error InvalidValue(std::string_view what, std::string_view text) {
  std::string message = fmt::format("Invalid {} value:{}", what, text);
  // Logged before the move below, which may leave message empty.
  logutils::DefaultLogger().Info(message);
  return Error(std::move(message));
}

}  // namespace quelt::client::quelt
