/*
 * Pins the exact text of numbers and times and the reduction of statement arguments to plain
 * values. The cases sit at the edges where the form changes: the exponent limits of FormatFloat, a
 * date that moves with its offset, and an unsigned value too large for int64_t.
 */
#include "platform/sql/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quelt::platform::sql {
namespace {

// The pairs 100000 and 1000000, and 0.0001 and 0.00001, straddle the two switches to exponent
// form. 0.1f is passed as a double and prints as "0.1" only because bits is 32.
TEST(FormatFloatTest, ShortestFormWithExponentOutsideMinusFourToFive) {
  const struct {
    double value;
    int bits;
    const char* text;
  } cases[] = {
      {1000000, 64, "1e+06"},
      {100000, 64, "100000"},
      {123456, 64, "123456"},
      {1234567, 64, "1.234567e+06"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1.5e-7, 64, "1.5e-07"},
      {0, 64, "0"},
      {-2.5, 64, "-2.5"},
      {0.1, 64, "0.1"},
      {1e300, 64, "1e+300"},
      {0.1f, 32, "0.1"},
      {std::nan(""), 64, "NaN"},
      {std::numeric_limits<double>::infinity(), 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 64, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value, c.bits), c.text) << c.text;
}

TEST(ValueTextTest, TimesKeepTheirOffset) {
  using namespace std::chrono;
  const auto instant = sys_days(2024y / 3 / 9) + 7h + 5min + 123ms;
  EXPECT_EQ(ValueText(Time{instant, 0}), "2024-03-09T07:05:00.123Z");
  EXPECT_EQ(ValueText(Time{instant, 8 * 3600}), "2024-03-09T15:05:00.123+08:00");
  // Midnight UTC less five and a half hours falls on the previous day, so the date must be taken
  // after the offset is applied.
  EXPECT_EQ(ValueText(Time{sys_days(2024y / 3 / 9), -(5 * 3600 + 30 * 60)}),
            "2024-03-08T18:30:00-05:30");
}

TEST(ConvertArgsTest, ReducesToPlainKindsAndKeepsNames) {
  const int32_t small = -5;
  const std::optional<std::string> absent;
  // `absent` and nullptr take different constructors but must both end as Null.
  auto values = ConvertArgs(
      {small, uint16_t{7}, 1.5f, "text", Named("id", true), absent, Bytes{1, 2}, nullptr});
  ASSERT_TRUE(values) << values.error().message();
  ASSERT_EQ(values->size(), 8u);
  EXPECT_EQ((*values)[0].Value, Value(int64_t{-5}));
  EXPECT_EQ((*values)[1].Value, Value(int64_t{7}));
  EXPECT_EQ((*values)[2].Value, Value(1.5));
  // A literal must arrive as text; without a constructor for const char* it would turn into a
  // bool.
  EXPECT_EQ((*values)[3].Value, Value(std::string("text")));
  EXPECT_EQ((*values)[4].Name, "id");
  EXPECT_EQ((*values)[4].Ordinal, 5);
  EXPECT_EQ((*values)[4].Value, Value(true));
  EXPECT_TRUE(std::holds_alternative<Null>((*values)[5].Value));
  EXPECT_EQ((*values)[6].Value, Value(Bytes{1, 2}));
  EXPECT_TRUE(std::holds_alternative<Null>((*values)[7].Value));
  EXPECT_TRUE((*values)[0].Name.empty());
}

TEST(ConvertArgsTest, UnsignedAboveInt64Fails) {
  // The first argument converts, yet the call returns only the error, which names the argument
  // instead of giving its position.
  auto values = ConvertArgs({1, Named("big", std::numeric_limits<uint64_t>::max())});
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(),
            "sql: converting argument with name \"big\" type: uint64 values with high bit set are "
            "not supported");
}

}  // namespace
}  // namespace quelt::platform::sql
