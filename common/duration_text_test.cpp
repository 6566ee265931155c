/*
 * Checks the two directions of duration text through tables of cases: FormatDuration from a
 * nanosecond count to text, and ParseDuration from text to a count or an error message. Both
 * tables of valid values reach the ends of int64_t, where a sign or overflow slip would show.
 * Failures are compared by their full message, so the wording is part of what callers may rely on.
 */
#include "common/duration_text.h"

#include <limits>

#include <gtest/gtest.h>

namespace quelt {
namespace {

using std::chrono::nanoseconds;

// Units below one second stand alone with a fraction (1'500 is 1.5 microseconds), while from a
// minute up the smaller units are written even when zero, as in "5m0s". The minimum has no
// positive counterpart in int64_t, so plain negation cannot produce its digits.
TEST(DurationTextTest, FormatsAsGrafanaShowsDurations) {
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {1'234'567, "1.234567ms"},
      {250'000'000, "250ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {300'000'000'000, "5m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text) << c.nanos;
}

TEST(DurationTextTest, ParsesGoDurationsAndNamesTheFault) {
  const struct {
    const char* text;
    int64_t nanos;
  } good[] = {
      {"0", 0},
      {"5m", 300'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"2.s", 2'000'000'000},
      {"250ms", 250'000'000},
      {"3us", 3'000},
      {"3\xC2\xB5s", 3'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"-1m", -60'000'000'000},
      {"+2h", 7'200'000'000'000},
      {"0.000000001s", 1},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : good) {
    const auto parsed = ParseDuration(c.text);
    // Stops before the dereference below when parsing failed; the streamed error() is evaluated
    // only in that case.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->count(), c.nanos) << c.text;
  }

  // A unit runs up to the next digit or point, so "5 minutes" reports " minutes" with its space.
  // The last three rows overflow: one nanosecond past the maximum, more hours than the 2562047
  // that fit, and a number too long for 64 bits.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5m3", "time: missing unit in duration \"5m3\""},
      {"5 minutes", "time: unknown unit \" minutes\" in duration \"5 minutes\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : bad) {
    const auto parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quelt
