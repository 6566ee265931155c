/*
 * Checks the writers against known texts and the parsers against good and malformed ones. The
 * instants are built from calendar literals, so the expected values do not depend on the code
 * under test. Each table of bad texts prints the failing entry.
 */
#include "common/time_text.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const SysTime kLastSecondOfJanuary = sys_days(2024y / January / 31) + 23h + 59min + 59s;

TEST(TimeTextTest, CompactUtcFormAndParsing) {
  EXPECT_EQ(FormatCompactUtc(kLastSecondOfJanuary), "20240131T235959Z");
  // Just short of a full second still prints as second zero, so rounding is down and not to
  // nearest.
  EXPECT_EQ(FormatCompactUtc(SysTime(999ms)), "19700101T000000Z");
  EXPECT_EQ(ParseCompactUtc("20240131T235959Z"), kLastSecondOfJanuary);
  EXPECT_TRUE(ParseCompactUtc("20240229T000000Z"));
  for (const char* bad :
       {"", "20240131T235959", "20240131 235959Z", "20241301T000000Z", "20230229T000000Z",
        "20240131T240000Z", "2024013AT000000Z", "20240131T235960Z", "20240131T235959z"}) {
    EXPECT_FALSE(ParseCompactUtc(bad)) << bad;
  }
}

TEST(TimeTextTest, HttpDatesAndRfc3339SecondsInUtc) {
  EXPECT_EQ(FormatHttpDate(sys_days(2007y / March / 27) + 19h + 36min + 42s + 999ms),
            "Tue, 27 Mar 2007 19:36:42 GMT");
  EXPECT_EQ(FormatHttpDate(sys_days(2026y / January / 4) + 1h + 2min + 3s),
            "Sun, 04 Jan 2026 01:02:03 GMT");
  EXPECT_EQ(FormatRfc3339Seconds(kLastSecondOfJanuary + 999ms), "2024-01-31T23:59:59Z");
  // An instant before the epoch must borrow from the previous day.
  EXPECT_EQ(FormatRfc3339Seconds(SysTime(-1s)), "1969-12-31T23:59:59Z");
}

TEST(TimeTextTest, Rfc3339Parsing) {
  const NanoTime base = sys_days(2026y / March / 5) + 8h + 9min + 10s;
  EXPECT_EQ(ParseRfc3339("2026-03-05T08:09:10Z"), base);
  EXPECT_EQ(ParseRfc3339("2026-03-05T08:09:10.5Z"), base + 500ms);
  // The tenth digit is dropped.
  EXPECT_EQ(ParseRfc3339("2026-03-05T08:09:10.1234567891Z"), base + 123456789ns);
  EXPECT_EQ(ParseRfc3339("2026-03-05T10:09:10+02:00"), base);
  EXPECT_EQ(ParseRfc3339("2026-03-05T07:39:10-00:30"), base);
  // The last two are real dates that fail only because nanoseconds in 64 bits cannot reach them;
  // "+0200" fails for want of its colon.
  for (const char* bad :
       {"", "yesterday", "2026-03-05 08:09:10Z", "2026-03-05T08:09:10", "2026-03-05T08:09:10.Z",
        "2026-02-30T08:09:10Z", "2026-03-05T24:00:00Z", "2026-03-05T08:09:10+0200",
        "2026-03-05T08:09:10Zx", "4052-03-05T08:09:10Z", "1600-03-05T08:09:10Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelt
