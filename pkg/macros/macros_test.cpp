#include "pkg/macros/macros.h"

#include <gtest/gtest.h>

namespace quelt::pkg::macros {
namespace {

using platform::sqlds::DefaultMacros;
using platform::sqlds::Interpolate;
using platform::sqlds::MergeMacros;
using platform::sqlds::Query;
using namespace std::chrono;

Query QueryAt(std::string sql) {
  Query query;
  query.RawSQL = std::move(sql);
  query.TimeRange.From = sys_days(2024y / 3 / 9) + 1h;
  query.TimeRange.To = sys_days(2024y / 3 / 9) + 2h + 30min;
  query.Table = "events";
  return query;
}

// The macro table a Quelt data source uses: the framework's, overlaid with ours.
platform::sqlds::Interpolated Expand(const std::string& sql) {
  return Interpolate(QueryAt(sql), MergeMacros(DefaultMacros(), QueltMacros()));
}

TEST(QueltMacrosTest, ExpandsDashboardSql) {
  const struct {
    const char* sql;
    const char* want;
  } cases[] = {
      {"where $__timeFilter(ts)",
       "where ts >= '2024-03-09 01:00:00' AND ts <= '2024-03-09 02:30:00'"},
      {"where $__timeFrom(ts) and $__timeTo(ts)",
       "where ts >= '2024-03-09 01:00:00' and ts <= '2024-03-09 02:30:00'"},
      {"select $__timeGroup(ts, hour)",
       "select datepart(ts, 'hh') as ts_hour,datepart(ts, 'dd') as ts_day,datepart(ts, 'mm') as "
       "ts_month,datepart(ts, 'yyyy') as ts_year"},
      {"select $__timeGroup(ts, minute)",
       "select datepart(ts, 'mi') as ts_minute,datepart(ts, 'hh') as ts_hour,datepart(ts, 'dd') "
       "as ts_day,datepart(ts, 'mm') as ts_month,datepart(ts, 'yyyy') as ts_year"},
      {"select $__timeGroup(ts, month)",
       "select datepart(ts, 'mm') as ts_month,datepart(ts, 'yyyy') as ts_year"},
      {"select $__timeGroup(ts, year)", "select datepart(ts, 'yyyy') as ts_year"},
      {"select $__timeGroup(ts, week)", "select "},
      {"select $__timeGroup(ts, Hour)", "select "},
      {"where $__timeFilter", "where  >= '2024-03-09 01:00:00' AND  <= '2024-03-09 02:30:00'"},
      {"where $__timeFilter()", "where  >= '2024-03-09 01:00:00' AND  <= '2024-03-09 02:30:00'"},
      {"where $__timeFilter (ts)",
       "where  >= '2024-03-09 01:00:00' AND  <= '2024-03-09 02:30:00' (ts)"},
      {"where $__timeFilter(f(a, b))",
       "where f(a, b) >= '2024-03-09 01:00:00' AND f(a, b) <= '2024-03-09 02:30:00'"},
      {"select $__timeGroup( ts , hour )",
       "select datepart( ts , 'hh') as  ts _hour,datepart( ts , 'dd') as  ts _day,datepart( ts , "
       "'mm') as  ts _month,datepart( ts , 'yyyy') as  ts _year"},
      {"from $__table", "from events"},
      {"select $__column from t", "select  from t"},
      // A longer name is another macro: nothing to expand.
      {"select $__timeFromX, $__timeFrom_2", "select $__timeFromX, $__timeFrom_2"},
      // Every occurrence of the same macro text is replaced.
      {"$__timeTo(a) or $__timeTo(a)", "a <= '2024-03-09 02:30:00' or a <= '2024-03-09 02:30:00'"},
      // A tab is not the space that ends the macro.
      {"$__timeTo\t(a)", "a <= '2024-03-09 02:30:00'"},
      // An unmatched ")" ends the macro before any argument list.
      {"($__timeTo)", "( <= '2024-03-09 02:30:00')"},
      {"no macros here", "no macros here"},
  };
  for (const auto& c : cases) {
    const auto got = Expand(c.sql);
    EXPECT_FALSE(got.error) << c.sql << ": " << got.error->message();
    EXPECT_EQ(got.text, c.want) << c.sql;
  }
}

TEST(QueltMacrosTest, ArgumentCountErrors) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"where $__timeFilter(ts, x)",
       "unexpected number of arguments: expected 1 argument, received 2"},
      {"where $__timeFrom(a,b,c)",
       "unexpected number of arguments: expected 1 argument, received 3"},
      {"where $__timeTo(a,)", "unexpected number of arguments: expected 1 argument, received 2"},
      {"select $__timeGroup(ts)",
       "unexpected number of arguments: expected 1 argument, received 1"},
      {"select $__timeGroup", "unexpected number of arguments: expected 1 argument, received 1"},
  };
  for (const auto& c : cases) {
    const auto got = Expand(c.sql);
    ASSERT_TRUE(got.error) << c.sql;
    EXPECT_EQ(got.error->message(), c.message) << c.sql;
    EXPECT_NE(got.error->As<platform::sqlds::BadArgumentCount>(), nullptr) << c.sql;
  }
}

TEST(QueltMacrosTest, UnclosedArgumentListFailsAndKeepsTheTextSoFar) {
  const auto got = Expand("select $__timeGroup(ts, hour) where $__timeFilter(ts");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "missing closing parenthesis after \"$__timeFilter(\"");
  EXPECT_EQ(got.error->As<platform::sqlds::BadArgumentCount>(), nullptr);
  // An unclosed list is found before any macro runs, so nothing is expanded.
  EXPECT_EQ(got.text, "select $__timeGroup(ts, hour) where $__timeFilter(ts");
}

TEST(QueltMacrosTest, NestedMacrosCannotGrowWithoutBound) {
  // Each level doubles the text: forty levels would need terabytes.
  std::string sql = "x";
  for (int i = 0; i < 40; ++i) sql = "$__timeFilter(" + sql + ")";
  const auto got = Expand(sql);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(),
            "expanding \"$__timeFilter\" makes the query longer than 16777216 bytes");
}

// Cases where a pass per name, replacing every copy of a macro's text, went wrong.
TEST(QueltMacrosTest, OnePassExpandsWhatWasWrittenAndNothingElse) {
  const struct {
    const char* sql;
    const char* table;
    const char* want;
  } cases[] = {
      // A macro without arguments is not a prefix to replace inside its neighbours.
      {"where $__timeFrom and $__timeFrom(ts)", "",
       "where  >= '2024-03-09 01:00:00' and ts >= '2024-03-09 01:00:00'"},
      {"$__timeTo, $__timeToX", "", " <= '2024-03-09 02:30:00', $__timeToX"},
      // A result is never scanned again: a value of the model stays text.
      {"from $__table", "$__timeFrom(x)", "from $__timeFrom(x)"},
      // An inner macro's result is one argument, whatever commas it holds.
      {"$__timeTo($__timeGroup(ts, month))", "",
       "datepart(ts, 'mm') as ts_month,datepart(ts, 'yyyy') as ts_year <= '2024-03-09 02:30:00'"},
      // Inner macros expand first, as before.
      {"$__timeFilter($__timeFrom(a))", "",
       "a >= '2024-03-09 01:00:00' >= '2024-03-09 01:00:00' AND a >= '2024-03-09 01:00:00' <= "
       "'2024-03-09 02:30:00'"},
  };
  for (const auto& c : cases) {
    Query query = QueryAt(c.sql);
    query.Table = c.table;
    const auto got = Interpolate(query, MergeMacros(DefaultMacros(), QueltMacros()));
    EXPECT_FALSE(got.error) << c.sql << ": " << got.error->message();
    EXPECT_EQ(got.text, c.want) << c.sql;
  }
}

TEST(QueltMacrosTest, DeepNestingEndsWithAnErrorInsteadOfRunningOn) {
  // Each level adds a little to the text its outer level copies: the sum grows with the square
  // of the depth until the bound on all macro text stops it.
  constexpr int kDepth = 100000;
  std::string sql;
  for (int i = 0; i < kDepth; ++i) sql += "$__timeFrom(";
  sql += "x";
  sql.append(kDepth, ')');
  const auto got = Expand(sql);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(),
            "expanding \"$__timeFrom\" produces more than 67108864 bytes of macro text");
  EXPECT_NE(got.error->As<platform::sqlds::MacroSyntax>(), nullptr);
  EXPECT_EQ(got.text, sql);
}

TEST(FormatMacroTimeTest, UtcWithoutFractions) {
  // 2024-03-09 07:05:00.999 at UTC+08:00 is 2024-03-08 23:05:00.999 UTC.
  const auto instant = sys_days(2024y / 3 / 8) + 23h + 5min + 999ms;
  EXPECT_EQ(FormatMacroTime(instant), "2024-03-08 23:05:00");
  EXPECT_EQ(FormatMacroTime(sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 500ms),
            "1969-12-31 23:59:59");
}

}  // namespace
}  // namespace quelt::pkg::macros
