/*
 * Checks the scan holders on their own, with row values made by hand. The tests cover which kinds
 * a holder accepts and the message when it refuses, how null differs from empty or zero, and the
 * texts of dates and timestamps, which follow the offset carried by the time and not the zone of
 * the process.
 */
#include "client/sqldriver/data.h"

#include <gtest/gtest.h>

namespace quelt::client::sqldriver {
namespace {

using namespace std::chrono;

sql::Time At(sys_time<nanoseconds> instant, int offset_seconds) {
  return {instant, offset_seconds};
}

TEST(ScanTypesTest, StrictHoldersTakeOnlyTheirOwnKind) {
  NullInt8 tiny;
  ASSERT_TRUE(tiny.Scan(int8_t{-128}));
  EXPECT_EQ(tiny.Int8, -128);
  EXPECT_FALSE(tiny.IsNull());
  // The same holder had -128 before, so this also shows that null replaces an earlier value.
  ASSERT_TRUE(tiny.Scan(sql::Null{}));
  EXPECT_TRUE(tiny.IsNull());

  NullInt16 small;
  EXPECT_EQ(small.Scan(int64_t{3}).error().message(), "cannot convert int64 to NullInt16");
  NullFloat32 real;
  // The literal 1.5 is a double and is refused although a float could hold it exactly; 1.5f below
  // is a float.
  EXPECT_EQ(real.Scan(1.5).error().message(), "cannot convert float64 to NullFloat32");
  ASSERT_TRUE(real.Scan(1.5f));
  EXPECT_EQ(real.Float32, 1.5f);
  EXPECT_EQ(tiny.Scan(int16_t{1}).error().message(), "cannot convert int16 to NullInt8");
}

TEST(ScanTypesTest, BinaryIsNullOnlyWhenAbsent) {
  Binary binary;
  EXPECT_TRUE(binary.IsNull());
  EXPECT_EQ(binary.String(), "unhex('')");
  ASSERT_TRUE(binary.Scan(sql::Bytes{0x0A, 0xFF}));
  EXPECT_EQ(binary.String(), "unhex('0AFF')");
  ASSERT_TRUE(binary.Scan(sql::Bytes{}));
  EXPECT_FALSE(binary.IsNull());
  EXPECT_EQ(binary.Scan(std::string("x")).error().message(),
            "cannt convert string to sqldriver.Binary");
}

TEST(ScanTypesTest, DecimalCopiesATypedDecimalAndStaysNullOnNull) {
  Decimal holder;
  ASSERT_TRUE(holder.Scan(sql::Null{}));
  EXPECT_TRUE(holder.IsNull());
  EXPECT_EQ(holder.String(), "");
  auto typed = TypedValue(std::make_shared<data::Decimal>(10, 2, "12.30"));
  ASSERT_TRUE(holder.Scan(typed));
  EXPECT_FALSE(holder.IsNull());
  EXPECT_EQ(holder.precision, 10);
  EXPECT_EQ(holder.scale, 2);
  EXPECT_EQ(holder.String(), "12.30");
  Decimal other;
  EXPECT_EQ(other.Scan(int64_t{1}).error().message(), "cannot convert int64 to Decimal");
}

TEST(ScanTypesTest, DateAndTimestampTextsUseTheTimesOwnZone) {
  // 2024-03-09 07:05:00.1299 at UTC+01:00
  const auto instant = sys_days(2024y / March / 9) + 6h + 5min + 129900us;
  NullTimeStamp stamp;
  ASSERT_TRUE(stamp.Scan(At(instant, 3600)));
  // 06:05 UTC plus 3600 seconds is 07:05, and 129.9 milliseconds are cut to 129, not rounded to
  // 130.
  EXPECT_EQ(stamp.String(), "2024-03-09 07:05:00.129");
  NullDate date;
  // The instant is 23:00 UTC on 8 March; the hour of offset moves it to the ninth.
  ASSERT_TRUE(date.Scan(At(sys_days(2024y / March / 9) - 1h, 3600)));
  EXPECT_EQ(date.String(), "2024-03-09");
  EXPECT_EQ(NullDate().String(), "0001-01-01");
  // The epoch is also the instant of a zero time, so Valid is what keeps this real day from
  // printing as year 1.
  ASSERT_TRUE(date.Scan(At(sys_days(1970y / January / 1), 0)));
  EXPECT_EQ(date.String(), "1970-01-01");
}

TEST(ScanTypesTest, NullDataTakesAnything) {
  NullData holder;
  EXPECT_TRUE(holder.Scan(std::string("x")));
  EXPECT_TRUE(holder.IsNull());
}

}  // namespace
}  // namespace quelt::client::sqldriver
