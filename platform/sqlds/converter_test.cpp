/*
 * Checks how converters are matched to columns and how rows become a frame, with canned tables
 * served by a fake SQL driver. Each frame test registers its driver under a name of its own, opens
 * a database by that name, and runs the same query again for each case, since reading uses up the
 * rows. The expected values cover converter priority, the default conversions, error texts, and
 * the wording and order of notices.
 */
#include "platform/sqlds/converter.h"

#include <gtest/gtest.h>

#include "platform/sql/null.h"
#include "testing/fake_sql_driver/fake_driver.h"

namespace quelt::platform::sqlds {
namespace {

using ::quelt::testing::FakeDriver;
using ::quelt::testing::FakeTable;

// The name doubles as the exact database type name. No scan type is set, so values are scanned
// into the holder the column itself names.
Converter Named(std::string name, const char* pattern = nullptr) {
  Converter c{.Name = name, .InputTypeName = name};
  if (pattern) c.InputTypeRegex = std::make_shared<RE2>(pattern);
  return c;
}

// The exact name and the pattern are alternatives: "MAP" fails its pattern, which wants angle
// brackets, yet matches by name, while "VARCHAR(20)" contains CHAR but not at the start, where
// ^CHAR looks.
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
  // A static is initialised once per process, so running the test again does not register the same
  // driver name twice.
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
                              // A cast to a reference throws on another holder type, so this also
                              // relies on the BIGINT column being scanned into a NullInt64.
                              const auto& h = dynamic_cast<const sql::NullInt64&>(s);
                              return FieldValue(h.Int64 * 2.0);
                            }};
  // Matches the same column as `doubled` but fails on every value, so the first read succeeds only
  // if the earlier converter in the list is the one used.
  Converter never = Named("BIGINT");
  never.FrameConverter = {frames::FieldType::Bool, [](const sql::Scanner&) -> Result<FieldValue> {
                            return Fail("invalid type - BIGINT");
                          }};
  auto frame = FrameFromRows(*rows, {doubled, never});
  ASSERT_TRUE(frame) << frame.error().message();
  ASSERT_EQ(frame->Fields.size(), 4u);
  // The 7 in the table comes out as 7 * 2.0 = 14, in a Float64 field: the converter sets the
  // field's type as well as its value.
  EXPECT_EQ(std::get<double>(frame->Fields[0].At(0)), 14.0);
  EXPECT_EQ(std::get<std::string_view>(frame->Fields[1].At(0)), "x");
  EXPECT_EQ(frame->Fields[2].Type(), frames::FieldType::Time);
  EXPECT_EQ(std::get<frames::Time>(frame->Fields[2].At(0)), frames::Time(std::chrono::seconds(60)));
  // No scan type and no converter: the raw value's text.
  EXPECT_EQ(std::get<std::string_view>(frame->Fields[3].At(0)), "hi");

  auto again = (*db)->QueryContext(Context::Background(), "select * from t");
  // With `never` alone the first value fails, and its error text must arrive without any prefix.
  auto failed = FrameFromRows(*again, {never});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid type - BIGINT");
}

TEST(FrameFromRowsTest, OutOfRangeValuesBecomeNullsCountedInOneNoticePerColumn) {
  // The converter below takes a negative time for one the field could not hold.
  const auto at = [](int64_t seconds) {
    return sql::Time{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds)),
                     0};
  };
  static const bool registered = [&] {
    // Read by column, a holds -1, 2, -1, b holds 1, -1, 3, and c has no negative time.
    FakeTable table{{"a", "b", "c"},
                    {"TIMESTAMP", "TIMESTAMP", "TIMESTAMP"},
                    {{at(-1), at(1), at(1)}, {at(2), at(-1), at(2)}, {at(-1), at(3), at(3)}}};
    return bool(sql::Register(
        "out-of-range-test",
        std::make_shared<FakeDriver>(std::map<std::string, FakeTable>{{"t", table}})));
  }();
  ASSERT_TRUE(registered);
  Converter time = Named("TIMESTAMP");
  time.FrameConverter = {frames::FieldType::Time, [](const sql::Scanner& s) -> Result<FieldValue> {
                           const auto& h = dynamic_cast<const sql::NullTime&>(s);
                           // Stands in for a real range check, so that small whole seconds can
                           // play the values that do not fit.
                           if (h.Time.Instant.time_since_epoch().count() < 0) return OutOfRange{};
                           return FieldValue(h.Time.Instant);
                         }};
  auto db = sql::DB::Open("out-of-range-test", "");
  ASSERT_TRUE(db);
  // Turns a time field into seconds since 1970, with nullopt for a null, so that a whole column
  // compares in one line.
  const auto seconds = [](const frames::Field& field) {
    std::vector<std::optional<int64_t>> out;
    for (size_t i = 0; i < field.Len(); ++i) {
      const auto v = field.At(i);
      if (std::holds_alternative<std::monostate>(v)) {
        out.push_back(std::nullopt);
      } else {
        out.push_back(std::chrono::floor<std::chrono::seconds>(std::get<frames::Time>(v))
                          .time_since_epoch()
                          .count());
      }
    }
    return out;
  };
  using Seconds = std::vector<std::optional<int64_t>>;
  const auto warning = [](std::string text) {
    return frames::Notice{frames::NoticeSeverity::Warning, std::move(text)};
  };

  auto rows = (*db)->QueryContext(Context::Background(), "select * from t");
  ASSERT_TRUE(rows);
  auto frame = FrameFromRows(*rows, {time});
  ASSERT_TRUE(frame) << frame.error().message();
  // Nulls keep their row: the two negative times of column a leave gaps around the 2 and shift
  // nothing.
  EXPECT_EQ(seconds(frame->Fields[0]), (Seconds{std::nullopt, 2, std::nullopt}));
  EXPECT_EQ(seconds(frame->Fields[1]), (Seconds{1, std::nullopt, 3}));
  ASSERT_TRUE(frame->Meta);
  // Column c lost nothing and gets no notice; a and b differ in count, which also checks "values
  // were" against "value was".
  EXPECT_EQ(frame->Meta->Notices,
            (std::vector<frames::Notice>{
                warning("column a: 2 values outside the range of a time field (years 1677 to "
                        "2262) were set to null"),
                warning("column b: 1 value outside the range of a time field (years 1677 to "
                        "2262) was set to null")}));

  // Only the rows kept count, and the truncation notice comes last.
  rows = (*db)->QueryContext(Context::Background(), "select * from t");
  ASSERT_TRUE(rows);
  // With a limit of 1 only the row -1, 1, 1 is kept. The -1 of column b sits in the second row,
  // which is fetched but never converted, so b has no notice.
  frame = FrameFromRows(*rows, {time}, 1);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->Meta->Notices,
            (std::vector<frames::Notice>{
                warning("column a: 1 value outside the range of a time field (years 1677 to "
                        "2262) was set to null"),
                warning("result truncated to 1 rows")}));

  // Without such values or truncation the frame has no meta of its own.
  rows = (*db)->QueryContext(Context::Background(), "select * from t");
  // The default converter keeps times before 1970 as they are, so the same rows now lose nothing.
  frame = FrameFromRows(*rows, {});
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->Meta);
}

}  // namespace
}  // namespace quelt::platform::sqlds
