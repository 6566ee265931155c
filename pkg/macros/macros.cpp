/*
 * Turns a query's time range and a macro's arguments into pieces of SQL. QueltMacros maps each
 * macro name to its function; the function checks the argument count first, then pastes the column
 * text unchanged and writes the ends of the range through FormatMacroTime. No state is kept
 * between calls.
 */
#include "pkg/macros/macros.h"

#include <fmt/format.h>

namespace quelt::pkg::macros {

using platform::sqlds::BadArgumentCountError;
using platform::sqlds::Query;

std::string FormatMacroTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not truncation toward zero: a fraction before 1970 still drops to its own second.
  const auto secs = floor<seconds>(when);
  // The day is floored as well, so secs - day is never negative: one second before 1970 falls on
  // 1969-12-31 with 86399 seconds left, written 23:59:59.
  const auto day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(secs - day);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

Result<std::string> macroTimeFilter(const Query& query, const std::vector<std::string>& args) {
  // A macro written without arguments arrives as one empty argument, so it passes this check and
  // gives a condition with no column.
  if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
  return fmt::format("{} >= '{}' AND {} <= '{}'", args[0], FormatMacroTime(query.TimeRange.From),
                     args[0], FormatMacroTime(query.TimeRange.To));
}

Result<std::string> macroTimeFrom(const Query& query, const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
  return fmt::format("{} >= '{}'", args[0], FormatMacroTime(query.TimeRange.From));
}

Result<std::string> macroTimeTo(const Query& query, const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
  return fmt::format("{} <= '{}'", args[0], FormatMacroTime(query.TimeRange.To));
}

Result<std::string> macroTimeGroup(const Query&, const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail(BadArgumentCountError(args.size()));
  // From the finest unit up to the year; the chosen unit picks where to start.
  static constexpr struct {
    const char* unit;
    const char* part;
  } kParts[] = {
      {"minute", "mi"}, {"hour", "hh"}, {"day", "dd"}, {"month", "mm"}, {"year", "yyyy"},
  };
  const std::string& column = args[0];
  std::string text;
  bool started = false;
  for (const auto& [unit, part] : kParts) {
    // Once the unit matches, each later row is added too: "month" skips three rows, then gives mm
    // and yyyy. The match is case-sensitive, so "Hour" never starts and the text stays empty.
    started = started || args[1] == unit;
    if (!started) continue;
    if (!text.empty()) text += ',';
    text += fmt::format("datepart({0}, '{1}') as {0}_{2}", column, part, unit);
  }
  return text;
}

platform::sqlds::Macros QueltMacros() {
  return {
      {"timeFilter", macroTimeFilter},
      {"timeFrom", macroTimeFrom},
      {"timeTo", macroTimeTo},
      {"timeGroup", macroTimeGroup},
  };
}

}  // namespace quelt::pkg::macros
