#include "pkg/converters/converters.h"

#include <gtest/gtest.h>

#include "client/sqldriver/data.h"

namespace quelt::pkg::converters {
namespace {

namespace sql = platform::sql;
namespace sqldriver = client::sqldriver;
using platform::frames::FieldType;
using platform::sqlds::FieldValue;
using platform::sqlds::JsonValue;

// The converter the framework would pick for a column of this type name.
const platform::sqlds::Converter* Pick(std::string_view type_name) {
  const platform::sqlds::Converter* picked = nullptr;
  for (const auto& converter : QueltComputeConverters()) {
    if (platform::sqlds::Matches(converter, type_name)) {
      EXPECT_EQ(picked, nullptr) << type_name << " matches two converters";
      picked = &converter;
    }
  }
  return picked;
}

TEST(ConvertersTest, EachTypeNameMatchesExactlyOneConverter) {
  const std::pair<const char*, const char*> cases[] = {
      {"BIGINT", "BIGINT"},         {"INT", "INT"},
      {"SMALLINT", "SMALLINT"},     {"TINYINT", "TINYINT"},
      {"DOUBLE", "DOUBLE"},         {"FLOAT", "FLOAT"},
      {"BOOLEAN", "BOOLEAN"},       {"DATE", "DATE"},
      {"TIMESTAMP", "TIMESTAMP"},   {"STRING", "STRING"},
      {"BINARY", "BINARY"},         {"VOID", "VOID"},
      {"DECIMAL(10,2)", "DECIMAL"}, {"DECIMAL", "DECIMAL"},
      {"VARCHAR(20)", "VARCHAR"},   {"CHAR(3)", "CHAR"},
      {"ARRAY<INT>", "ARRAY"},      {"ARRAY", "ARRAY"},
      {"MAP<STRING,INT>", "MAP"},   {"STRUCT<a:INT>", "STRUCT"},
  };
  for (auto [type_name, key] : cases) {
    const auto* converter = Pick(type_name);
    ASSERT_NE(converter, nullptr) << type_name;
    EXPECT_EQ(converter->Name, key) << type_name;
  }
  EXPECT_EQ(QueltComputeConverters().size(), 18u);
  EXPECT_EQ(Pick("bigint"), nullptr);
}

template <typename Holder>
Result<FieldValue> Convert(std::string_view type_name, const sql::Value& value) {
  Holder holder;
  EXPECT_TRUE(holder.Scan(value)) << type_name;
  const auto* converter = Pick(type_name);
  EXPECT_NE(converter, nullptr);
  return converter->FrameConverter.ConverterFunc(holder);
}

TEST(ConvertersTest, ConvertsFilledHoldersToFieldValues) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  EXPECT_EQ(*Convert<sqldriver::NullInt64>("BIGINT", int64_t{5}), FieldValue(int64_t{5}));
  EXPECT_EQ(*Convert<sqldriver::NullInt64>("BIGINT", sql::Null{}), FieldValue());
  EXPECT_EQ(*Convert<sqldriver::NullInt8>("TINYINT", int8_t{-128}), FieldValue(int8_t{-128}));
  EXPECT_EQ(*Convert<sqldriver::NullFloat32>("FLOAT", 1.5f), FieldValue(1.5f));
  EXPECT_EQ(*Convert<sqldriver::NullString>("ARRAY<INT>", std::string("[1,2]")),
            FieldValue(std::string("[1,2]")));
  EXPECT_EQ(*Convert<sqldriver::Decimal>(
                "DECIMAL(10,2)",
                sqldriver::TypedValue(std::make_shared<client::data::Decimal>(10, 2, "12.30"))),
            FieldValue(std::string("12.30")));
  EXPECT_EQ(*Convert<sqldriver::Decimal>("DECIMAL(10,2)", sql::Null{}), FieldValue());
  EXPECT_EQ(*Convert<sqldriver::Binary>("BINARY", sql::Bytes{'h', 'i'}),
            FieldValue(JsonValue{"\"aGk=\""}));
  EXPECT_EQ(*Convert<sqldriver::Binary>("BINARY", sql::Null{}), FieldValue(JsonValue{"null"}));
  EXPECT_EQ(*Convert<sqldriver::NullData>("VOID", std::string("x")), FieldValue());
  const sql::Time day{sys_days(std::chrono::year(2024) / 3 / 9) - 8h, 8 * 3600};
  EXPECT_EQ(*Convert<sqldriver::NullDate>("DATE", day), FieldValue(day.Instant));
}

TEST(ConvertersTest, FieldTypesAndScanTypes) {
  EXPECT_EQ(Pick("VOID")->FrameConverter.FieldType, FieldType::Bool);
  EXPECT_EQ(Pick("VOID")->InputScanType->Name, "NullData");
  EXPECT_EQ(Pick("BINARY")->FrameConverter.FieldType, FieldType::Json);
  EXPECT_FALSE(Pick("BINARY")->InputScanType.has_value());
  EXPECT_EQ(Pick("DECIMAL(1,0)")->FrameConverter.FieldType, FieldType::String);
  EXPECT_EQ(Pick("MAP<STRING,INT>")->InputScanType->Name, "NullString");
  EXPECT_EQ(Pick("TIMESTAMP")->FrameConverter.FieldType, FieldType::Time);
  EXPECT_FALSE(Pick("CHAR(3)")->InputScanType.has_value());
}

TEST(ConvertersTest, AHolderOfTheWrongKindFailsWithTheRowsLabel) {
  sqldriver::NullInt32 wrong;
  const std::pair<const char*, const char*> cases[] = {
      {"BIGINT", "invalid type - BIGINT"},     {"DATE", "invalid type - DATE"},
      {"VARCHAR(2)", "invalid type - STRING"}, {"DECIMAL(3,1)", "invalid type - DECIMAL"},
      {"BINARY", "invalid type - BINARY"},
  };
  for (auto [type_name, message] : cases) {
    auto value = Pick(type_name)->FrameConverter.ConverterFunc(wrong);
    ASSERT_FALSE(value.has_value()) << type_name;
    EXPECT_EQ(value.error().message(), message);
  }
}

}  // namespace
}  // namespace quelt::pkg::converters
