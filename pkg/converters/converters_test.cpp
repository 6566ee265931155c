/*
 * Tests the converter list at three depths. Pick looks a converter up by type name, as the
 * framework would, and the first tests inspect what it finds. Convert goes one step further: it
 * scans a value into a holder and hands that holder to the picked conversion. The last test runs a
 * whole query: a registered driver serves prepared records through the driver's row reader, and
 * FrameFromRows turns them into a frame whose values and notices are checked. The records stay
 * owned by the driver while connections and readers only refer to them.
 */
#include "pkg/converters/converters.h"

#include <gtest/gtest.h>

#include "client/datatype/data_type_parser.h"
#include "client/sqldriver/data.h"
#include "client/sqldriver/reader.h"
#include "platform/sql/db.h"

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
  // The loop does not stop at the first match: going through the whole list is what exposes a
  // second converter for the same name. With no match the result is null, which callers use to
  // test for unknown names.
  for (const auto& converter : QueltComputeConverters()) {
    if (platform::sqlds::Matches(converter, type_name)) {
      EXPECT_EQ(picked, nullptr) << type_name << " matches two converters";
      picked = &converter;
    }
  }
  return picked;
}

// Twenty names cover the eighteen keys, since DECIMAL and ARRAY appear both bare and with
// parameters. The bare forms show that the patterns do not require a bracket after the word.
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
  // Matching is case-sensitive, so a lower-case name finds no converter at all.
  EXPECT_EQ(Pick("bigint"), nullptr);
}

// Holder must be the type that the picked converter casts to, otherwise the conversion returns an
// error instead of a value. The type name must match a converter, because the null check only
// records a failure and the pointer is used right after it.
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
  // The decimal arrives as a typed record value and leaves as text, so the trailing zero of 12.30
  // survives.
  EXPECT_EQ(*Convert<sqldriver::Decimal>(
                "DECIMAL(10,2)",
                sqldriver::TypedValue(std::make_shared<client::data::Decimal>(10, 2, "12.30"))),
            FieldValue(std::string("12.30")));
  EXPECT_EQ(*Convert<sqldriver::Decimal>("DECIMAL(10,2)", sql::Null{}), FieldValue());
  // The two bytes 0x68 0x69 encode to aGk= with one padding character, and the quotes belong to
  // the expected JSON text.
  EXPECT_EQ(*Convert<sqldriver::Binary>("BINARY", sql::Bytes{'h', 'i'}),
            FieldValue(JsonValue{"\"aGk=\""}));
  // A null BINARY is a JSON value holding the literal null, unlike the empty FieldValue that a
  // null BIGINT or DECIMAL gives.
  EXPECT_EQ(*Convert<sqldriver::Binary>("BINARY", sql::Null{}), FieldValue(JsonValue{"null"}));
  EXPECT_EQ(*Convert<sqldriver::NullData>("VOID", std::string("x")), FieldValue());
  // Midnight of 9 March 2024 eight hours east of UTC is the instant 16:00 UTC on 8 March. Only
  // that instant reaches the field value; the 28800 beside it does not.
  const sql::Time day{sys_days(std::chrono::year(2024) / 3 / 9) - 8h, 8 * 3600};
  EXPECT_EQ(*Convert<sqldriver::NullDate>("DATE", day), FieldValue(day.Instant));
}

TEST(ConvertersTest, FieldTypesAndScanTypes) {
  EXPECT_EQ(Pick("VOID")->FrameConverter.FieldType, FieldType::Bool);
  EXPECT_EQ(Pick("VOID")->InputScanType->Name, "NullData");
  EXPECT_EQ(Pick("BINARY")->FrameConverter.FieldType, FieldType::Json);
  EXPECT_FALSE(Pick("BINARY")->InputScanType.has_value());
  // A scale of zero does not turn a decimal into a number: the field type depends on the matched
  // row, not on the parameters.
  EXPECT_EQ(Pick("DECIMAL(1,0)")->FrameConverter.FieldType, FieldType::String);
  EXPECT_EQ(Pick("MAP<STRING,INT>")->InputScanType->Name, "NullString");
  EXPECT_EQ(Pick("TIMESTAMP")->FrameConverter.FieldType, FieldType::Time);
  EXPECT_FALSE(Pick("CHAR(3)")->InputScanType.has_value());
}

// A mismatched holder must come back as an error value. The label in the message belongs to the
// converter's row and can differ from the type name: VARCHAR(2) reports STRING.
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

// A result of typed records that reaches the framework through the driver's row reader, as a
// query's result does.
struct RecordsResult {
  // Entry i of each record belongs to column i, so both lists must keep the same order and width.
  std::vector<client::datatype::Column> columns;
  std::vector<client::data::Record> records;
};

// Serves the records in order from a position of its own. It keeps a reference, so the result must
// outlive the reader.
class RecordsReader final : public client::quelt::IReader {
 public:
  explicit RecordsReader(const RecordsResult& result) : result_(result) {}
  Result<void> Close() override { return Ok(); }
  const std::vector<client::datatype::Column>& Columns() const override { return result_.columns; }
  Result<std::optional<client::data::Record>> Read() override {
    // An empty optional inside a successful result marks the end of the rows; it is not an error,
    // and further reads give the same answer.
    if (next_ == result_.records.size()) return std::optional<client::data::Record>();
    return std::optional<client::data::Record>(result_.records[next_++]);
  }

 private:
  const RecordsResult& result_;
  size_t next_ = 0;
};

class RecordsConn final : public sql::Conn {
 public:
  explicit RecordsConn(const RecordsResult& result) : result_(result) {}
  Result<std::unique_ptr<sql::DriverRows>> QueryContext(
      const Context&, std::string_view, const std::vector<sql::NamedValue>&) override {
    // A new reader per query starts again at the first record; the query text and arguments are
    // ignored.
    return std::make_unique<sqldriver::driverReader>(std::make_unique<RecordsReader>(result_));
  }
  Result<std::unique_ptr<sql::ExecResult>> ExecContext(
      const Context&, std::string_view, const std::vector<sql::NamedValue>&) override {
    return Fail("not supported");
  }
  Result<void> Close() override { return Ok(); }

 private:
  const RecordsResult& result_;
};

// Owns the result that its connections and their readers refer to, so the driver has to live as
// long as they do.
class RecordsDriver final : public sql::Driver {
 public:
  RecordsDriver(const std::vector<std::string>& types, std::vector<client::data::Record> records) {
    for (const auto& type : types) {
      // The prefix makes the column for DATE appear as c_DATE, the name the notices are expected
      // to quote. Each type must be one the parser accepts, as its result is dereferenced
      // unchecked.
      result_.columns.push_back(
          {"c_" + type, *client::datatype::NewDataTypeParser().ParseDataType(type), ""});
    }
    result_.records = std::move(records);
  }
  Result<std::unique_ptr<sql::Conn>> Open(std::string_view) override {
    return std::make_unique<RecordsConn>(result_);
  }

 private:
  RecordsResult result_;
};

// Each column has five rows placed around the limits of a 64-bit nanosecond count, which ends
// during 11 April 2262 and starts during 21 September 1677. Midnight of 11 April 2262 therefore
// fits, and 22 September 1677 is the earliest midnight that does.
TEST(ConvertersTest, TimesATimeFieldCannotHoldBecomeNullsWithOneNoticePerColumn) {
  using namespace std::chrono;
  using client::data::TimePoint;
  const auto day = [](year_month_day date) { return TimePoint(sys_days(date)); };
  // An absent time becomes a null entry in the record, which lets the test tell a null that was
  // sent from one made by the range check.
  const auto row = [](std::optional<TimePoint> date, std::optional<TimePoint> stamp) {
    client::data::Record record;
    record.Append(date ? std::make_shared<client::data::Date>(*date) : nullptr);
    record.Append(stamp ? std::make_shared<client::data::Timestamp>(*stamp) : nullptr);
    return record;
  };
  // The largest 64-bit nanosecond count is 9223372036854775807, or 9223372036854.775807 ms, so
  // 9223372036854 is the last whole millisecond that fits on either side of the epoch. One
  // millisecond further must become null.
  const TimePoint first_ms(milliseconds(-9223372036854));
  const TimePoint last_ms(milliseconds(9223372036854));
  // Static, so the driver name is registered once per process even if the test body is run
  // repeatedly.
  static const bool registered = bool(
      sql::Register("converters-times-test",
                    std::make_shared<RecordsDriver>(
                        std::vector<std::string>{"DATE", "TIMESTAMP"},
                        std::vector<client::data::Record>{
                            row(day(year(9999) / 12 / 31), day(year(2024) / 3 / 9) + 1h + 123ms),
                            row(day(year(1) / 1 / 1), last_ms + 1ms),
                            row(day(year(2262) / 4 / 11), first_ms),
                            row(day(year(1677) / 9 / 22), last_ms),
                            row(std::nullopt, first_ms - 1ms),
                        })));
  ASSERT_TRUE(registered);
  auto db = sql::DB::Open("converters-times-test", "");
  ASSERT_TRUE(db);
  auto rows = (*db)->QueryContext(Context::Background(), "select");
  ASSERT_TRUE(rows);
  auto frame = platform::sqlds::FrameFromRows(*rows, QueltComputeConverters());
  ASSERT_TRUE(frame) << frame.error().message();

  // Flattens a field into optionals, with a null as an empty one, so that a whole column can be
  // compared at once.
  const auto times = [](const platform::frames::Field& field) {
    std::vector<std::optional<platform::frames::Time>> out;
    for (size_t i = 0; i < field.Len(); ++i) {
      const auto v = field.At(i);
      out.push_back(std::holds_alternative<platform::frames::Time>(v)
                        ? std::optional(std::get<platform::frames::Time>(v))
                        : std::nullopt);
    }
    return out;
  };
  using Times = std::vector<std::optional<platform::frames::Time>>;
  const auto ns = [](TimePoint t) { return time_point_cast<nanoseconds>(t); };
  // Three nulls here, yet the notice below counts two: the last row's date was null in the record
  // and was not dropped for its range.
  EXPECT_EQ(times(frame->Fields[0]),
            (Times{std::nullopt, std::nullopt, ns(day(year(2262) / 4 / 11)),
                   ns(day(year(1677) / 9 / 22)), std::nullopt}));
  EXPECT_EQ(times(frame->Fields[1]), (Times{ns(day(year(2024) / 3 / 9) + 1h + 123ms), std::nullopt,
                                            ns(first_ms), ns(last_ms), std::nullopt}));
  ASSERT_TRUE(frame->Meta);
  // One notice per column, in column order, however many values were dropped.
  EXPECT_EQ(frame->Meta->Notices,
            (std::vector<platform::frames::Notice>{
                {platform::frames::NoticeSeverity::Warning,
                 "column c_DATE: 2 values outside the range of a time field (years 1677 to 2262) "
                 "were set to null"},
                {platform::frames::NoticeSeverity::Warning,
                 "column c_TIMESTAMP: 2 values outside the range of a time field (years 1677 to "
                 "2262) were set to null"}}));
}

}  // namespace
}  // namespace quelt::pkg::converters
