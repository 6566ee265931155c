#include "platform/sqlds/converter.h"

#include <gtest/gtest.h>

#include "platform/sql/null.h"
#include "platform/sqlds/fake_driver.h"

namespace quelt::platform::sqlds {
namespace {

Converter Named(std::string name, const char* pattern = nullptr) {
  Converter c{.Name = name, .InputTypeName = name};
  if (pattern) c.InputTypeRegex = std::make_shared<RE2>(pattern);
  return c;
}

TEST(ConverterMatchTest, ExactNameOrPatternSearchedInTheName) {
  const struct {
    Converter converter;
    const char* type;
    bool match;
  } cases[] = {
      {Named("DECIMAL", "^DECIMAL"), "DECIMAL(10,2)", true},
      {Named("DECIMAL", "^DECIMAL"), "DECIMAL", true},
      {Named("CHAR", "^CHAR"), "VARCHAR(20)", false},
      {Named("VARCHAR", "^VARCHAR"), "VARCHAR(20)", true},
      {Named("MAP", "^MAP<.*>"), "MAP", true},  // the exact key
      {Named("MAP", "^MAP<.*>"), "MAP<STRING,INT>", true},
      {Named("BIGINT"), "bigint", false},  // case matters
      {Named("BIGINT"), "BIGINT", true},
      {Named("X", "INT"), "BIGINT", true},  // unanchored patterns are searched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.converter, c.type), c.match) << c.converter.Name << " " << c.type;
  }
}

// One row of every default holder, through a registered canned table.
TEST(FrameFromRowsTest, FirstMatchingConverterWinsAndDefaultsCoverTheRest) {
  static const bool registered = [] {
    FakeTable table{
        {"id", "label", "when", "other"},
        {"BIGINT", "STRING", "TIMESTAMP", "GEOMETRY"},
        {{int64_t{7}, std::string("x"),
          sql::Time{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(60)),
                    3600},
          sql::Bytes{'h', 'i'}}}};
    return bool(sql::Register(
        "converter-test",
        std::make_shared<FakeDriver>(std::map<std::string, FakeTable>{{"t", table}})));
  }();
  ASSERT_TRUE(registered);
  auto db = sql::DB::Open("converter-test", "");
  ASSERT_TRUE(db);
  auto rows = (*db)->QueryContext(Context::Background(), "select * from t");
  ASSERT_TRUE(rows);

  Converter doubled = Named("BIGINT");
  doubled.FrameConverter = {frames::FieldType::Float64,
                            [](const sql::Scanner& s) -> Result<FieldValue> {
                              const auto& h = dynamic_cast<const sql::NullInt64&>(s);
                              return FieldValue(h.Int64 * 2.0);
                            }};
  Converter never = Named("BIGINT");
  never.FrameConverter = {frames::FieldType::Bool, [](const sql::Scanner&) -> Result<FieldValue> {
                            return Fail("invalid type - BIGINT");
                          }};
  auto frame = FrameFromRows(*rows, {doubled, never});
  ASSERT_TRUE(frame) << frame.error().message();
  ASSERT_EQ(frame->Fields.size(), 4u);
  EXPECT_EQ(std::get<double>(frame->Fields[0].At(0)), 14.0);
  EXPECT_EQ(std::get<std::string_view>(frame->Fields[1].At(0)), "x");
  EXPECT_EQ(frame->Fields[2].Type(), frames::FieldType::Time);
  EXPECT_EQ(std::get<frames::Time>(frame->Fields[2].At(0)), frames::Time(std::chrono::seconds(60)));
  // No scan type and no converter: the raw value's text.
  EXPECT_EQ(std::get<std::string_view>(frame->Fields[3].At(0)), "hi");

  auto again = (*db)->QueryContext(Context::Background(), "select * from t");
  auto failed = FrameFromRows(*again, {never});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid type - BIGINT");
}

}  // namespace
}  // namespace quelt::platform::sqlds
