/*
 * Checks the conversion of long frames to wide ones by comparing readable text. Long builds a
 * frame from literal rows, LongToWide converts it, and Series renders the fields after the time
 * field as strings, so a case states its whole expected output in a line or two. The table test
 * covers fills, ordering, repeats and null names; the other tests cover rejected frames, a null
 * time and several value columns.
 */
#include "platform/sqlds/long_to_wide.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quelt::platform::sqlds {
namespace {

using frames::Field;
using frames::FieldType;
using frames::FillMissing;
using frames::FillMode;
using frames::Frame;

frames::Time T(int minute) { return frames::Time(std::chrono::minutes(minute)); }

// A long frame from rows of (minute, host, value); an empty host is null, NaN a null value.
Frame Long(const std::vector<std::tuple<int, const char*, double>>& rows, bool with_host = true) {
  Frame frame;
  frame.Name = "A";
  frame.Fields.emplace_back("time", FieldType::Time);
  if (with_host) frame.Fields.emplace_back("host", FieldType::String);
  frame.Fields.emplace_back("v", FieldType::Float64);
  // Taken only after the last field is added, since adding a field may move the earlier ones and
  // leave a reference dangling.
  Field& time = frame.Fields.front();
  Field* host = with_host ? &frame.Fields[1] : nullptr;
  Field& value = frame.Fields.back();
  for (const auto& [minute, name, v] : rows) {
    time.AppendTime(T(minute));
    if (host) {
      if (*name) {
        (void)host->AppendString(name);
      } else {
        host->AppendNull();
      }
    }
    // NaN compares unequal even to itself, so only isnan can recognise the null marker.
    if (std::isnan(v)) {
      value.AppendNull();
    } else {
      value.AppendFloat64(v);
    }
  }
  return frame;
}

// Each series as "labels: v,v,..." with "_" for null, in field order.
std::vector<std::string> Series(const Frame& wide) {
  std::vector<std::string> out;
  // Starts at 1 because LongToWide puts the time field first, wherever it stood in the long frame.
  for (size_t f = 1; f < wide.Fields.size(); ++f) {
    std::string text;
    for (const auto& [k, v] : wide.Fields[f].Labels) text += k + "=" + v + " ";
    text += wide.Fields[f].Name + ":";
    for (size_t r = 0; r < wide.Fields[f].Len(); ++r) {
      const auto value = wide.Fields[f].At(r);
      // Only Float64 values show as numbers; another type would print as "_", so tests of other
      // types must read the field directly.
      text += std::holds_alternative<double>(value) ? fmt::format(" {}", std::get<double>(value))
                                                    : " _";
    }
    out.push_back(text);
  }
  return out;
}

const double kNull = std::nan("");

// In the previous-value case "a" has rows at minutes 0 and 2, "b" at 1 and 3. So "a" repeats 1 at
// minute 1 and 3 at minute 3, while "b" has nothing to repeat at minute 0 and repeats 10 at minute
// 2. At minute 3 "b" stays null: a row with a null value is still a point, and fills apply only
// where there is no row.
TEST(LongToWideTest, Shapes) {
  const struct {
    const char* name;
    Frame frame;
    std::optional<FillMissing> fill;
    size_t times;
    std::vector<std::string> series;
  } cases[] = {
      {"one series", Long({{0, "a", 1}, {1, "a", 2}}), std::nullopt, 2, {"host=a v: 1 2"}},
      {"many series with a gap filled by null",
       Long({{0, "a", 1}, {0, "b", 10}, {1, "a", 2}, {2, "b", 30}}),
       std::nullopt,
       3,
       {"host=a v: 1 2 _", "host=b v: 10 _ 30"}},
      {"gap filled by the previous value",
       Long({{0, "a", 1}, {1, "b", 10}, {2, "a", 3}, {3, "b", kNull}}),
       FillMissing{.Mode = FillMode::Previous},
       4,
       {"host=a v: 1 1 3 3", "host=b v: _ 10 10 _"}},
      {"gap filled by a number",
       Long({{0, "a", 1}, {1, "b", 10}}),
       FillMissing{.Mode = FillMode::Value, .Value = 0.5},
       2,
       {"host=a v: 1 0.5", "host=b v: 0.5 10"}},
      {"unsorted input",
       Long({{2, "a", 3}, {0, "a", 1}, {1, "b", 20}, {0, "b", 10}}),
       std::nullopt,
       3,
       {"host=a v: 1 _ 3", "host=b v: 10 20 _"}},
      {"repeated time: the later point wins",
       Long({{0, "a", 1}, {0, "a", 2}}),
       std::nullopt,
       1,
       {"host=a v: 2"}},
      {"null series name leaves the label out",
       Long({{0, "", 1}, {0, "a", 2}}),
       std::nullopt,
       1,
       {"v: 1", "host=a v: 2"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(IsLongTimeSeries(c.frame)) << c.name;
    auto wide = LongToWide(c.frame, c.fill);
    ASSERT_TRUE(wide) << c.name << ": " << wide.error().message();
    EXPECT_EQ(wide->Name, "A");
    EXPECT_EQ(wide->Fields[0].Type(), FieldType::Time);
    EXPECT_FALSE(wide->Fields[0].Nullable());
    EXPECT_EQ(wide->Fields[0].Len(), c.times) << c.name;
    for (size_t r = 1; r < wide->Fields[0].Len(); ++r) {
      // Strictly less, so a duplicated wide time fails here as well as a misordered one.
      EXPECT_LT(std::get<frames::Time>(wide->Fields[0].At(r - 1)),
                std::get<frames::Time>(wide->Fields[0].At(r)))
          << c.name;
    }
    EXPECT_EQ(Series(*wide), c.series) << c.name;
  }
}

TEST(LongToWideTest, OnlyLongFramesConvert) {
  EXPECT_FALSE(IsLongTimeSeries(Long({{0, "a", 1}}, /*with_host=*/false)));  // already wide
  Frame no_time;
  no_time.Fields.emplace_back("host", FieldType::String);
  no_time.Fields.emplace_back("v", FieldType::Float64);
  EXPECT_FALSE(IsLongTimeSeries(no_time));
  Frame strings_only;
  strings_only.Fields.emplace_back("time", FieldType::Time);
  strings_only.Fields.emplace_back("host", FieldType::String);
  EXPECT_FALSE(IsLongTimeSeries(strings_only));
  EXPECT_FALSE(LongToWide(strings_only, std::nullopt));
}

TEST(LongToWideTest, NullTimeFails) {
  Frame frame = Long({{0, "a", 1}});
  // Each field gets a second row to keep their lengths equal, so that the failure comes from the
  // null time and not from the row count, which LongToWide takes first.
  frame.Fields[0].AppendNull();
  (void)frame.Fields[1].AppendString("a");
  frame.Fields[2].AppendFloat64(2);
  auto wide = LongToWide(frame, std::nullopt);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "can not convert to wide series, input has null time values");
}

TEST(LongToWideTest, SeveralValueColumnsEachMakeTheirSeries) {
  Frame frame = Long({{0, "a", 1}, {0, "b", 2}});
  Field& count = frame.Fields.emplace_back("n", FieldType::Int64);
  count.AppendInt64(5);
  count.AppendInt64(6);
  auto wide = LongToWide(frame, FillMissing{});
  ASSERT_TRUE(wide);
  // One time field plus two value fields times two hosts. The value field sorts before the label
  // set, giving v/a, v/b, n/a, n/b at 1 to 4, so index 4 holds the 6 of host "b".
  ASSERT_EQ(wide->Fields.size(), 5u);
  EXPECT_EQ(wide->Fields[1].Name, "v");
  EXPECT_EQ(wide->Fields[3].Name, "n");
  EXPECT_EQ(wide->Fields[3].Type(), FieldType::Int64);
  EXPECT_EQ(std::get<int64_t>(wide->Fields[4].At(0)), 6);
}

}  // namespace
}  // namespace quelt::platform::sqlds
