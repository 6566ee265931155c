/*
 * Checks the frame model through its public interface, comparing stored values, raw buffers, exact
 * error texts and exact JSON strings. The field tests cover round trips, refusals, the late
 * creation of the validity bitmap, appending a field's own text and equality. The frame tests
 * cover the row count and the JSON of metadata and settings. Because texts and member order are
 * compared literally, changing either in the implementation means changing them here too.
 */
#include "platform/frames/frame.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quelt::platform::frames {
namespace {

using namespace std::chrono_literals;

// One non-null sample of every field type, in FieldType order.
std::vector<Value> Samples() {
  // The explicit types choose the variant alternative. Several samples sit at a limit or need the
  // full width: 4000000000 does not fit a signed 32-bit integer, the time has digits down to
  // single nanoseconds, and the accented letter makes the string longer in bytes than in
  // characters.
  return {int8_t{-8},
          int16_t{-1600},
          int32_t{-320000},
          int64_t{std::numeric_limits<int64_t>::min()},
          uint8_t{255},
          uint16_t{65535},
          uint32_t{4000000000u},
          uint64_t{std::numeric_limits<uint64_t>::max()},
          1.5f,
          -2.25,
          std::string_view("héllo"),
          true,
          Time{1700000000123456789ns},
          JsonText{R"({"a":[1,2]})"}};
}

// The value after the null is the telling one: row 2 reads back correctly only if the null in row
// 1 took up a full slot of its type.
TEST(FieldTest, EveryTypeRoundTripsWithNullsBetweenValues) {
  for (const Value& sample : Samples()) {
    const FieldType type = *TypeOf(sample);
    SCOPED_TRACE(FieldTypeName(type));
    Field field("f", type);
    ASSERT_TRUE(field.Append(sample).has_value());
    ASSERT_TRUE(field.Append(std::monostate{}).has_value());
    ASSERT_TRUE(field.Append(sample).has_value());
    EXPECT_EQ(field.Len(), 3u);
    EXPECT_EQ(field.NullCount(), 1u);
    EXPECT_EQ(field.At(0), sample);
    EXPECT_TRUE(field.IsNull(1));
    EXPECT_EQ(field.At(1), Value{});
    EXPECT_EQ(field.At(2), sample);
  }
}

// Both refusals must leave the field empty, which the final length check confirms.
TEST(FieldTest, RejectsWrongTypesAndNullsInNonNullableFields) {
  Field ints("n", FieldType::Int64, /*nullable=*/false);
  auto wrong = ints.Append(int32_t{1});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "field n: cannot store a int32 value in a int64 field");
  auto null = ints.Append(std::monostate{});
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message(), "field n: null in a non-nullable field");
  EXPECT_EQ(ints.Len(), 0u);

  Field text("s", FieldType::String);
  EXPECT_FALSE(text.Append(JsonText{"{}"}).has_value());  // JSON is not a plain string
  // `ints` has no row 0, but the type mismatch is reported before any row is read.
  EXPECT_FALSE(text.AppendFrom(ints, 0).has_value());
}

TEST(FieldTest, ValidityBitmapAppearsOnlyWithTheFirstNull) {
  Field field("f", FieldType::Int32);
  for (int32_t i = 0; i < 10; ++i) field.AppendInt32(i);
  EXPECT_TRUE(field.ValidityBuffer().empty());
  field.AppendNull();
  field.AppendInt32(11);
  // Twelve rows need two bitmap bytes. The first ten bits were filled in when the null arrived,
  // after those rows had been appended.
  ASSERT_EQ(field.ValidityBuffer().size(), 2u);
  EXPECT_EQ(field.ValidityBuffer()[0], 0xFF);
  EXPECT_EQ(field.ValidityBuffer()[1], 0b1011);  // rows 8, 9 and 11 valid, 10 null
  // The null counts here too: 12 slots of 4 bytes make 48.
  EXPECT_EQ(field.ValueBuffer().size(), 12 * sizeof(int32_t));
}

// AppendFrom on the same field passes a view into the buffer that is about to grow. Twenty copies
// of five bytes take the text from 8 to 108 bytes, making it likely that the buffer moves along
// the way.
TEST(FieldTest, TextTakenFromTheFieldItselfSurvivesItsGrowth) {
  Field field("s", FieldType::String);
  for (std::string_view s : {"aa", "BBBBB", "c"}) ASSERT_TRUE(field.AppendString(s).has_value());
  EXPECT_EQ(field.OffsetBuffer()[3], 8);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(field.AppendFrom(field, 1).has_value());
  EXPECT_EQ(field.At(field.Len() - 1), Value(std::string_view("BBBBB")));
  // An original row is read again to show that growth kept the old contents.
  EXPECT_EQ(field.At(2), Value(std::string_view("c")));
  EXPECT_EQ(field.Len(), 23u);
}

TEST(FieldTest, EqualityComparesValuesAndNulls) {
  auto floats = [](std::initializer_list<std::optional<double>> values) {
    Field field("x", FieldType::Float64);
    for (const auto& v : values) v ? field.AppendFloat64(*v) : field.AppendNull();
    return field;
  };
  EXPECT_EQ(floats({std::nan(""), 1}), floats({std::nan(""), 1}));  // NaN equals itself here
  EXPECT_NE(floats({std::nan(""), 1}), floats({std::nan(""), 2}));
  // The value bytes of both fields are the same, so only the null bookkeeping tells them apart.
  EXPECT_NE(floats({0, 1}), floats({std::nullopt, 1}));  // a null holds zero bytes
  EXPECT_EQ(floats({std::nullopt, 1}), floats({std::nullopt, 1}));
}

TEST(FrameTest, RowLenNamesTheFieldThatDiffers) {
  Frame frame;
  frame.Name = "A";
  // A frame without fields has zero rows and is not an error.
  EXPECT_EQ(frame.RowLen(), 0u);
  // The returned reference is used at once, before the next emplace_back can reallocate the
  // vector.
  frame.Fields.emplace_back("a", FieldType::Int8).AppendInt8(1);
  frame.Fields.emplace_back("b", FieldType::Int8);
  auto rows = frame.RowLen();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(),
            "frame A has fields of different lengths: field 0 has 1 rows but field 1 has 0");
}

// The expected strings fix the member order as well as which members appear.
TEST(FrameTest, MetaAndConfigJsonLeaveEmptyMembersOut) {
  EXPECT_EQ(FrameMetaToJson({}).dump(), "{}");
  FrameMeta meta{.Type = "timeseries-wide",
                 .TypeVersion = {0, 1},
                 .ExecutedQueryString = "SELECT 1",
                 .PreferredVisualization = "graph"};
  EXPECT_EQ(FrameMetaToJson(meta).dump(),
            R"({"type":"timeseries-wide","typeVersion":[0,1],"executedQueryString":"SELECT 1",)"
            R"("preferredVisualisationType":"graph"})");
  // The new value has no Type, so "type" and "typeVersion" both vanish. "notices" comes before
  // "executedQueryString" because the order follows the writing function, not the struct. The
  // second notice sets no severity and falls back to "info".
  meta = {.ExecutedQueryString = "SELECT 2",
          .Notices = {{.Severity = NoticeSeverity::Warning, .Text = "result truncated to 5 rows"},
                      {.Text = "fyi"},
                      {.Severity = NoticeSeverity::Error, .Text = "bad"}}};
  EXPECT_EQ(FrameMetaToJson(meta).dump(),
            R"({"notices":[{"severity":"warning","text":"result truncated to 5 rows"},)"
            R"({"severity":"info","text":"fyi"},{"severity":"error","text":"bad"}],)"
            R"("executedQueryString":"SELECT 2"})");
  EXPECT_EQ(FieldConfigToJson({.DisplayNameFromDS = "cpu", .Unit = "percent"}).dump(),
            R"({"displayNameFromDS":"cpu","unit":"percent"})");
}

}  // namespace
}  // namespace quelt::platform::frames
