/*
 * Checks the holders and the standard conversions, both the values they give and the exact text of
 * their errors. The first test scans into holders and looks at the field and Valid. The table
 * calls the conversions without a holder and turns every result into text, so that one loop can
 * compare integers, floats, bools and strings. The last test reaches ConvertTime through NullTime.
 * Error texts are compared in full, so rewording a message in null.cpp or renaming a kind in
 * TypeName means updating the expectations here.
 */
#include "platform/sql/null.h"

#include <gtest/gtest.h>

namespace quelt::platform::sql {
namespace {

TEST(NullHoldersTest, NullEmptiesAndValuesFill) {
  NullInt64 integer;
  // Starts from a filled holder, because a fresh one already has 0 and false and would pass even
  // if a null scan did nothing.
  integer.Int64 = 9;
  integer.Valid = true;
  ASSERT_TRUE(integer.Scan(Null{}));
  EXPECT_FALSE(integer.Valid);
  EXPECT_EQ(integer.Int64, 0);
  ASSERT_TRUE(integer.Scan(int64_t{-42}));
  EXPECT_TRUE(integer.Valid);
  EXPECT_EQ(integer.Int64, -42);

  NullInt32 int32;
  ASSERT_TRUE(int32.Scan(int64_t{-5}));  // an INT column arrives as int64
  EXPECT_EQ(int32.Int32, -5);
  EXPECT_TRUE(int32.Valid);

  NullString text;
  ASSERT_TRUE(text.Scan(std::string("")));
  EXPECT_TRUE(text.Valid);  // empty text is not null
  EXPECT_EQ(text.String, "");

  NullTime time;
  // Noon UTC with an offset of one hour. Equality of Time covers Offset as well as Instant, so
  // both have to survive the scan.
  const Time noon{std::chrono::sys_days(std::chrono::year(2024) / 3 / 9) + std::chrono::hours(12),
                  3600};
  ASSERT_TRUE(time.Scan(noon));
  EXPECT_EQ(time.Time, noon);

  RawValue raw;
  // ConvertString refuses a Typed value, as the table below shows; RawValue has no conversion step
  // and so accepts it.
  ASSERT_TRUE(raw.Scan(Typed{"data.Decimal", {}, "12.30"}));
  EXPECT_EQ(std::get<Typed>(raw.Value).Text, "12.30");
}

TEST(StandardConversionsTest, Table) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    Result<std::string> (*convert)(const Value&);
    Value value;
    const char* want;  // the converted value's text, or the error text
    bool ok;
  };
  // The return type is spelled out since the two return statements yield different types, an error
  // and a string.
  auto to_int32 = [](const Value& v) -> Result<std::string> {
    auto r = ConvertInt(v, 32);
    if (!r) return Fail(r.error());
    return std::to_string(*r);
  };
  auto to_int16 = [](const Value& v) -> Result<std::string> {
    auto r = ConvertInt(v, 16);
    if (!r) return Fail(r.error());
    return std::to_string(*r);
  };
  auto to_float = [](const Value& v) -> Result<std::string> {
    auto r = ConvertFloat64(v);
    if (!r) return Fail(r.error());
    return FormatFloat(*r);
  };
  auto to_bool = [](const Value& v) -> Result<std::string> {
    auto r = ConvertBool(v);
    if (!r) return Fail(r.error());
    return std::string(*r ? "true" : "false");
  };
  auto to_string = [](const Value& v) { return ConvertString(v); };
  // The int16 row fails because 40000 is above 32767, though the value fits its own int64 kind.
  // The rows for 2.0 and Time{} show the two kinds of refusal: the first quotes the value, the
  // second names only the kinds.
  const Case cases[] = {
      {"int from text", to_int32, std::string("+17"), "17", true},
      {"int from bytes", to_int32, Bytes{'-', '3'}, "-3", true},
      {"int16 range", to_int16, int64_t{40000},
       "converting driver.Value type int64 (\"40000\") to a int16: value out of range", false},
      {"int bad text", to_int32, std::string("1.5"),
       "converting driver.Value type string (\"1.5\") to a int32: invalid syntax", false},
      {"int from float", to_int32, 2.0,
       "converting driver.Value type float64 (\"2\") to a int32: invalid syntax", false},
      {"int from time", to_int32, Time{},
       "unsupported Scan, storing driver.Value type time.Time into type int32", false},
      {"float from int", to_float, int64_t{3}, "3", true},
      {"float from float32", to_float, 0.5f, "0.5", true},
      {"float from text", to_float, std::string("1e3"), "1000", true},
      {"float bad text", to_float, std::string("x"),
       "converting driver.Value type string (\"x\") to a float64: invalid syntax", false},
      {"bool from int", to_bool, int64_t{1}, "true", true},
      {"bool from text", to_bool, std::string("F"), "false", true},
      {"bool bad int", to_bool, int64_t{2}, "sql/driver: couldn't convert 2 into type bool", false},
      {"bool bad text", to_bool, std::string("yes"),
       "sql/driver: couldn't convert \"yes\" into type bool", false},
      {"string from bytes", to_string, Bytes{'h', 'i'}, "hi", true},
      {"string from float", to_string, 1e6, "1e+06", true},
      {"string from bool", to_string, false, "false", true},
      {"string from typed", to_string, Typed{"data.Decimal", {}, "1"},
       "unsupported Scan, storing driver.Value type data.Decimal into type string", false},
  };
  for (const auto& c : cases) {
    auto got = c.convert(c.value);
    // ASSERT ends the test at the first mismatch, so the next line reads a value or an error only
    // when `got` really holds it. Rows after a mismatch are not run.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.name;
  }
}

TEST(StandardConversionsTest, TimeOnlyFromTime) {
  NullTime time;
  // Text that looks like a date is still refused, as ConvertTime parses nothing.
  auto scanned = time.Scan(std::string("2024-03-09"));
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message(),
            "unsupported Scan, storing driver.Value type string into type time.Time");
}

}  // namespace
}  // namespace quelt::platform::sql
