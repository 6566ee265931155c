/*
 * Pins the exact text, SQL and type-name forms of the value kinds, the integer reading of
 * timestamps, row access and the rules for scanning one value into another. Date and time forms
 * depend on the process-wide time zone, so the fixture sets a known zone before each test, and a
 * test that needs another switches it in its own body. Such a switch needs no undoing, because the
 * next test's setup sets the zone again. Expected strings are compared whole, so a change in
 * padding, quoting or error wording fails here.
 */
#include "client/data/data.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace quelt::client::data {
namespace {

using std::chrono::milliseconds;

class DataTest : public ::testing::Test {
 protected:
  // Date and time forms use the process's local zone; pin one with a non-zero offset.
  void SetUp() override { UseZone("America/New_York"); }
  // Changes the environment of the whole process, so values formatted later in the same test see
  // the new zone, including ones built from an instant made before the switch.
  static void UseZone(const char* zone) {
    // The last argument lets the call replace a TZ that is already set; with 0, a second UseZone
    // in a test would silently keep the first zone.
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; the reentrant local-time functions are not required to do
    // that by themselves.
    tzset();
  }
};

// The string rows matter most for escaping. The value a\' has both its backslash and its quote
// escaped, giving a\\\' in the literal; if only the quote were escaped, the value's own backslash
// would pair with the added one and the quote would end the literal early. The Decimal row "abc"
// shows that the text is passed through without being checked as a number. 16777217 has no exact
// float and is held as 16777216, shown as 1.677722E+07.
TEST_F(DataTest, TextAndSqlForms) {
  const struct {
    DataPtr value;
    const char* text;
    const char* sql;
    const char* type;
  } cases[] = {
      {std::make_shared<BigInt>(-5), "-5", "-5L", "BIGINT"},
      {std::make_shared<BigInt>(INT64_MIN), "-9223372036854775808", "-9223372036854775808L",
       "BIGINT"},
      {std::make_shared<Int>(7), "7", "7", "INT"},
      {std::make_shared<SmallInt>(300), "300", "300s", "SMALLINT"},
      {std::make_shared<TinyInt>(-128), "-128", "-128Y", "TINYINT"},
      {std::make_shared<Bool>(true), "true", "true", "BOOLEAN"},
      {std::make_shared<Bool>(false), "false", "false", "BOOLEAN"},
      {std::make_shared<Double>(1.5), "1.500000E+00", "1.500000E+00", "DOUBLE"},
      {std::make_shared<Double>(123.456), "1.234560E+02", "1.234560E+02", "DOUBLE"},
      {std::make_shared<Double>(0), "0.000000E+00", "0.000000E+00", "DOUBLE"},
      {std::make_shared<Double>(-2.5e-300), "-2.500000E-300", "-2.500000E-300", "DOUBLE"},
      {std::make_shared<Double>(std::numeric_limits<double>::infinity()), "+Inf", "+Inf", "DOUBLE"},
      {std::make_shared<Double>(-std::numeric_limits<double>::infinity()), "-Inf", "-Inf",
       "DOUBLE"},
      {std::make_shared<Double>(std::nan("")), "NaN", "NaN", "DOUBLE"},
      {std::make_shared<Float>(1.5f), "1.500000E+00", "cast(1.500000E+00 as float)", "FLOAT"},
      {std::make_shared<Float>(0.1f), "1.000000E-01", "cast(1.000000E-01 as float)", "FLOAT"},
      {std::make_shared<Float>(16777217.0f), "1.677722E+07", "cast(1.677722E+07 as float)",
       "FLOAT"},
      {std::make_shared<Decimal>(10, 2, "12.30"), "12.30", "12.30BD", "DECIMAL(10,2)"},
      {std::make_shared<Decimal>(38, 0, "abc"), "abc", "abcBD", "DECIMAL(38,0)"},
      {std::make_shared<StringData>("it's"), "it's", "'it\\'s'", "STRING"},
      {std::make_shared<StringData>("a\\' or 1=1 --"), "a\\' or 1=1 --", "'a\\\\\\' or 1=1 --'",
       "STRING"},
      {std::make_shared<StringData>(""), "", "''", "STRING"},
      {std::make_shared<Binary>(std::vector<uint8_t>{0x0A, 0xFF}), "unhex('0AFF')", "unhex('0AFF')",
       "BINARY"},
      {std::make_shared<Binary>(), "unhex('')", "unhex('')", "BINARY"},
      {std::make_shared<NullData>(), "NULL", "NULL", "VOID"},
      {std::make_shared<Char>(3, "ab'"), "ab'", "'ab\\''", "CHAR(3)"},
      {std::make_shared<VarChar>(8, "x"), "x", "'x'", "VARCHAR(8)"},
  };
  // Each check prints another form of the row, so a failure in the loop can be traced to its table
  // entry.
  for (const auto& c : cases) {
    EXPECT_EQ(c.value->String(), c.text) << c.sql;
    EXPECT_EQ(c.value->Sql(), c.sql) << c.text;
    EXPECT_EQ(c.value->Type()->Name(), c.type) << c.text;
  }
}

TEST_F(DataTest, DatesAndTimestampsShowTheLocalZone) {
  // 2024-03-09 12:05:00.129 UTC is 07:05:00.129 in New York (UTC-5 before the DST change).
  const TimePoint instant{milliseconds(1709985900129)};
  EXPECT_EQ(Timestamp(instant).String(), "2024-03-09 07:05:00.129");
  EXPECT_EQ(Timestamp(instant).Sql(), "timestamp'2024-03-09 07:05:00.129'");
  EXPECT_EQ(Date(instant).String(), "2024-03-09");
  EXPECT_EQ(Date(instant).Sql(), "date'2024-03-09'");
  EXPECT_EQ(Date(instant).UtcOffset(), -5 * 3600);
  // The same instant, 12:05 UTC, now reads nine hours later than UTC instead of five hours
  // earlier: the zone belongs to the formatting, not to the stored time.
  UseZone("Asia/Tokyo");
  EXPECT_EQ(Timestamp(instant).String(), "2024-03-09 21:05:00.129");
  EXPECT_EQ(Timestamp(instant).UtcOffset(), 9 * 3600);
  UseZone("UTC");
  // This count is exactly midnight UTC at the start of year 1, 719162 days before the epoch. It
  // checks that the year is padded to four digits, and UTC keeps an offset from moving the date
  // into the year before.
  EXPECT_EQ(Date(TimePoint{milliseconds(-62135596800000)}).String(), "0001-01-01");
}

// Negative counts must round down when split into seconds and milliseconds: -1001 becomes second
// -2 plus 999 ms, hence 23:59:58.999. Rounding towards zero would give second -1 and a negative
// remainder. The last row also shows that a leading plus sign is accepted.
TEST_F(DataTest, NewTimestampReadsMillisecondsTowardsTheEarlierSecond) {
  UseZone("UTC");
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"0", "1970-01-01 00:00:00.000"},        {"-1", "1969-12-31 23:59:59.999"},
      {"-1000", "1969-12-31 23:59:59.000"},    {"-1001", "1969-12-31 23:59:58.999"},
      {"86400000", "1970-01-02 00:00:00.000"}, {"+1709985900129", "2024-03-09 12:05:00.129"},
  };
  for (const auto& c : cases) {
    auto ts = NewTimestamp(c.text);
    ASSERT_TRUE(ts.has_value()) << c.text;
    EXPECT_EQ(ts->String(), c.shown) << c.text;
  }
  // Checks the stored instant itself, apart from how it is formatted.
  EXPECT_EQ(NewTimestamp("-1")->Time().time_since_epoch(), milliseconds(-1));
  UseZone("America/New_York");
  EXPECT_EQ(NewTimestamp("0")->String(), "1969-12-31 19:00:00.000");
  // A fraction, empty text, a leading space and a written date are not plain integers; the last
  // entry has only digits but exceeds the signed 64-bit range.
  for (const char* bad : {"1.5", "", " 1", "2024-03-09 07:05:00", "99999999999999999999"}) {
    EXPECT_FALSE(NewTimestamp(bad).has_value()) << bad;
  }
}

// The limits lie about 292 million years either side of 1970. Only the length is checked: an
// ordinary timestamp already has 23 characters, so the bound asks for a full form without fixing
// its digits.
TEST_F(DataTest, ExtremeTimestampsStillFormat) {
  UseZone("UTC");
  for (int64_t ms : {INT64_MAX, INT64_MIN}) {
    const std::string text = Timestamp(TimePoint{milliseconds(ms)}).String();
    EXPECT_GT(text.size(), 20u) << ms;
  }
}

TEST_F(DataTest, RecordTextAndAccess) {
  Record empty;
  EXPECT_EQ(empty.String(), "[]");
  EXPECT_EQ(empty.Get(0).error().message(), "index out of range [0] with length 0");

  Record record;
  record.Append(std::make_shared<Int>(1));
  record.Append(std::make_shared<StringData>("a"));
  record.Append(nullptr);
  EXPECT_EQ(record.Len(), 3u);
  EXPECT_EQ(record.String(), "[1, a, NULL]");
  EXPECT_EQ(record.Get(1).value()->String(), "a");
  // A NULL entry is a successful Get that holds a null pointer, so callers must test the pointer
  // as well as the result. Index 3 equals the length and is the first to fail.
  EXPECT_EQ(record.Get(2).value(), nullptr);
  EXPECT_FALSE(record.Get(3).has_value());
}

// One receiver is carried through the whole test, so each step starts from the value the previous
// one left. The values alternate so that a Scan that did nothing would be noticed.
TEST_F(DataTest, ScanTakesOnlyItsOwnKindDirectlyOrThroughAReference) {
  BigInt receiver(1);
  const BigInt source(42);
  EXPECT_TRUE(receiver.Scan(source).has_value());
  EXPECT_EQ(receiver.Value(), 42);
  EXPECT_TRUE(receiver.Scan(std::any(BigInt(43))).has_value());
  EXPECT_EQ(receiver.Value(), 43);
  EXPECT_TRUE(receiver.Scan(&source).has_value());
  EXPECT_EQ(receiver.Value(), 42);
  // The explicit DataPtr matters: the std::any then holds a pointer to the base class, and Scan
  // has to find the kind behind it.
  EXPECT_TRUE(receiver.Scan(DataPtr(std::make_shared<BigInt>(7))).has_value());
  EXPECT_EQ(receiver.Value(), 7);

  // Null sources leave the receiver as it was.
  for (const std::any& null : {std::any(), std::any(nullptr), std::any(DataPtr()),
                               std::any(static_cast<const BigInt*>(nullptr))}) {
    EXPECT_TRUE(receiver.Scan(null).has_value());
    EXPECT_EQ(receiver.Value(), 7);
  }

  // Even int64_t{5}, which a BigInt could hold, is refused. The receiver must still be 7 after
  // each row, since a failed Scan may not change it.
  const struct {
    std::any source;
    const char* message;
  } refused[] = {
      {int64_t{5}, "cannot convert int64 to BigInt"},
      {std::string("5"), "cannot convert string to BigInt"},
      {Int(5), "cannot convert Int to BigInt"},
      {DataPtr(std::make_shared<Double>(5)), "cannot convert Double to BigInt"},
      {DataPtr(std::make_shared<StringData>("x")), "cannot convert String to BigInt"},
  };
  for (const auto& c : refused) {
    auto result = receiver.Scan(c.source);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(receiver.Value(), 7);
  }
}

TEST_F(DataTest, ScanOfOtherKinds) {
  Decimal decimal;
  ASSERT_TRUE(decimal.Scan(DataPtr(std::make_shared<Decimal>(10, 2, "12.30"))).has_value());
  EXPECT_EQ(decimal.Precision(), 10);
  EXPECT_EQ(decimal.Scale(), 2);
  EXPECT_EQ(decimal.Value(), "12.30");
  // Valid starts out false in a default Decimal, so true here shows that the flag was copied along
  // with the number.
  EXPECT_TRUE(decimal.Valid);
  EXPECT_EQ(decimal.Scan(std::string("1.0")).error().message(), "cannot convert string to Decimal");

  Binary binary;
  ASSERT_TRUE(binary.Scan(std::vector<uint8_t>{1, 2}).has_value());
  EXPECT_EQ(binary.String(), "unhex('0102')");
  EXPECT_EQ(binary.Scan(std::string("x")).error().message(), "cannot convert string to Binary");

  Date date;
  EXPECT_EQ(date.Scan(std::chrono::system_clock::time_point{}).error().message(),
            "cannot convert time.Time to Date");

  StringData text("a");
  ASSERT_TRUE(text.Scan(StringData("b")).has_value());
  EXPECT_EQ(text.Value(), "b");

  NullData null;
  EXPECT_TRUE(null.Scan(int64_t{1}).has_value());
  EXPECT_TRUE(null.Scan(std::string("x")).has_value());
}

}  // namespace
}  // namespace quelt::client::data
