/*
 * Runs stored text through the framework twice, once with the text path open and once with it
 * hidden, and requires equal frames or equal error messages, so the holders' path serves as the
 * expected value. Frame() does the work: it puts the records, the column type and the HideText
 * flag in the shared `current`, then queries a test driver that gets its result from there. The
 * decimal tests take the same route with other converters, but compare against written-out values
 * and notices. The remaining tests call SignificantDigits and TextWriterFor directly.
 */
#include "pkg/converters/text_writers.h"

#include <gtest/gtest.h>

#include "client/brumo/csv_reader.h"
#include "client/datatype/data_type_parser.h"
#include "client/quelt/reader.h"
#include "client/sqldriver/reader.h"
#include "pkg/converters/converters.h"
#include "pkg/converters/decimal_numbers.h"
#include "platform/sql/db.h"
#include "testing/scoped_env.h"
#include "testing/text_result_driver.h"

namespace quelt::pkg::converters {
namespace {

namespace sql = platform::sql;
using client::quelt::kNullMarker;

// Stored result text, one record per row, read by the real result reader.
class TextRecords final : public client::brumo::BrumoReader {
 public:
  explicit TextRecords(std::vector<std::vector<std::string>> rows) : rows_(std::move(rows)) {}
  Result<void> Close() override { return Ok(); }
  Result<bool> NextObj() override { return false; }
  // The views put in `record` point into rows_, so they hold only while this reader lives. With
  // two rows, the third call finds next_ equal to 2 and returns false, and so does each call after
  // it.
  Result<bool> Read(std::vector<std::string_view>* record) override {
    if (next_ == rows_.size()) return false;
    record->assign(rows_[next_].begin(), rows_[next_].end());
    ++next_;
    return true;
  }

 private:
  const std::vector<std::vector<std::string>> rows_;
  // Index of the row the next Read gives; equal to rows_.size() once the rows are used up.
  size_t next_ = 0;
};

::quelt::testing::TextResult current;

// The frame of `rows` under the column type `type`, through the direct path or the holders'.
Result<platform::frames::Frame> Frame(
    const std::string& type, const std::vector<std::string>& cells, bool text,
    const std::vector<platform::sqlds::Converter>& converters = QueltComputeConverters()) {
  // The static registers the driver once per process, however often Frame runs. The lambda returns
  // a reference to the global, so the driver sees what is assigned to `current` below, not what it
  // held at registration.
  static const bool registered =
      bool(sql::Register("converters-text-test",
                         std::make_shared<::quelt::testing::TextResultDriver>(
                             []() -> const ::quelt::testing::TextResult& { return current; })));
  EXPECT_TRUE(registered);
  std::vector<std::vector<std::string>> rows;
  // One cell per record: the result has a single column, and cell i becomes row i.
  for (const auto& cell : cells) rows.push_back({cell});
  // Must be filled before the query below runs. Records captures `rows` by copy and makes a new
  // reader on each call, so reading starts at row 0 again. `type` must be a name the parser
  // accepts, as its result is dereferenced directly.
  current = {.Records = [rows] { return std::make_unique<TextRecords>(rows); },
             .Columns = {{"c", *client::datatype::NewDataTypeParser().ParseDataType(type), ""}},
             .HideText = !text};
  auto db = sql::DB::Open("converters-text-test", "");
  EXPECT_TRUE(db);
  auto rows_read = (*db)->QueryContext(Context::Background(), "select");
  EXPECT_TRUE(rows_read);
  return platform::sqlds::FrameFromRows(*rows_read, converters);
}

// Every type, with the texts its values come in, the edges of each and the texts it refuses:
// the direct path must give the very frame, or the very error, that the holders give.
TEST(TextWritersTest, TheDirectPathGivesWhatTheHoldersGive) {
  ::quelt::testing::ScopedEnv tz("TZ", "America/Sao_Paulo");
  const std::string null(kNullMarker);
  // No outcome is written down: a row passes when both paths agree, on a frame or on an error. One
  // refused text fails the whole frame, so texts meant to be refused stand in rows of their own.
  // The BINARY cell that starts with a zero byte needs its explicit length of 4; without it the
  // string would end before that byte.
  const struct {
    const char* type;
    std::vector<std::string> cells;
  } cases[] = {
      {"BIGINT", {"0", "-9223372036854775808", "9223372036854775807", "+17", null}},
      {"BIGINT", {"9223372036854775808"}},
      {"BIGINT", {"1.5"}},
      {"BIGINT", {""}},
      {"INT", {"2147483647", "-2147483648", "2147483648", null}},
      {"INT", {"x"}},
      {"SMALLINT", {"32767", "-32768", "70000", null}},
      {"TINYINT", {"127", "-128", "300", null}},
      {"TINYINT", {" 1"}},
      {"DOUBLE",
       {"3.25", "-1e-300", "1e-400", "0x1p3", "+2.5", ".5", "5.", "inf", "-Infinity", "NaN",
        "1.7976931348623157e308", null}},
      {"DOUBLE", {"1e400"}},
      {"DOUBLE", {"1 "}},
      {"DOUBLE", {"nan(1)"}},
      {"FLOAT", {"1.5", "-3.4028234663852886e38", "1e-50", "16777217", null}},
      {"FLOAT", {"3.5e38"}},
      {"BOOLEAN", {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", null}},
      {"BOOLEAN", {"yes"}},
      {"DATE", {"2024-03-09", "1969-12-31", "2000-02-29", "9999-12-31", "0001-01-01", null}},
      {"DATE", {"2023-02-29"}},
      {"DATE", {"2024-3-09"}},
      {"TIMESTAMP",
       {"1709967900120", "-1", "0", "9223372036854", "9223372036855", "-9223372036855", null}},
      {"TIMESTAMP", {"2024-03-09 07:05:00"}},
      {"STRING", {"hello", "", "a,b \"c\"\nline", "ü€😀", null}},
      {"DECIMAL(10,2)", {"12.30", "-99999999.99", "0.00", null}},
      {"ARRAY<INT>", {"[1,2]", null}},
      {"MAP<STRING,INT>", {"{\"a\":1}", null}},
      {"STRUCT<a:INT>", {"{\"a\":1}", null}},
      {"BINARY", {"abc", "", std::string("\0,\",", 4), null}},
      {"VOID", {"", "anything", null}},
      {"VARCHAR(5)", {null, null}},
      {"VARCHAR(5)", {"abc"}},
      {"CHAR(3)", {"abc"}},
  };
  for (const auto& c : cases) {
    // The two calls differ only in HideText, and each overwrites `current`, so they must run one
    // after the other.
    const auto direct = Frame(c.type, c.cells, true);
    const auto holders = Frame(c.type, c.cells, false);
    // ASSERT, not EXPECT: the branches below read the value or the error of both results, which is
    // valid only when both hold the same kind.
    ASSERT_EQ(direct.has_value(), holders.has_value()) << c.type << " " << c.cells.front();
    if (direct) {
      EXPECT_EQ(*direct, *holders) << c.type << " " << c.cells.front();
      // Two equal frames could both lack a row, so the length is tied to the input: the five cells
      // of the first BIGINT row must give five values, the null included.
      EXPECT_EQ(direct->Fields.at(0).Len(), c.cells.size());
    } else {
      EXPECT_EQ(direct.error().message(), holders.error().message()) << c.type;
    }
  }
}

// Both paths are held to the same written-out values, so a mistake they share shows here, which
// the comparison test above cannot see.
TEST(DecimalNumbersTest, DecimalsBecomeFloatsWithOneNoticePerColumnOfRoundedValues) {
  using platform::frames::FieldType;
  using platform::frames::NoticeSeverity;
  const std::string null(kNullMarker);
  // `values` pairs with `cells` by index, nullopt standing for null, and stays empty when an error
  // is expected. In the third case the cells have 17, 2 and 17 significant digits; two of them
  // exceed fifteen, so the notice counts 2.
  const struct {
    std::vector<std::string> cells;
    std::vector<std::optional<double>> values;
    const char* notice;  // "" for none
    const char* error;   // "" for none
  } cases[] = {
      {{"12.30", "-99999999.99", "0.00", null}, {12.3, -99999999.99, 0.0, std::nullopt}, "", ""},
      // Fifteen significant digits pass; zeros at either end are no digits of the value.
      {{"123456789012345", "0.000123456789012345", "12345678901234500000"},
       {123456789012345.0, 0.000123456789012345, 12345678901234500000.0},
       "",
       ""},
      {{"1234567890123456.7", "1.5", "-0.12345678901234567"},
       {1234567890123456.7, 1.5, -0.12345678901234567},
       "column c: 2 values have more than 15 significant digits and were rounded to the nearest "
       "float64 value",
       ""},
      {{"99999999999999999999999999999999999999"},
       {1e38},
       "column c: 1 value has more than 15 significant digits and was rounded to the nearest "
       "float64 value",
       ""},
      {{"1.5", "12,5"}, {}, "", "Invalid decimal value:12,5"},
  };
  for (const auto& c : cases) {
    for (const bool text : {true, false}) {
      // The column type is the same for each case; cells with more than two decimals still pass,
      // as the expected values show.
      const auto frame = Frame("DECIMAL(38,2)", c.cells, text, QueltDecimalNumberConverters());
      if (*c.error != '\0') {
        ASSERT_FALSE(frame) << c.cells.back();
        EXPECT_EQ(frame.error().message(), c.error);
        // A failed frame has no fields or notices to look at.
        continue;
      }
      ASSERT_TRUE(frame) << frame.error().message();
      const auto& field = frame->Fields.at(0);
      EXPECT_EQ(field.Type(), FieldType::Float64);
      for (size_t i = 0; i < c.values.size(); ++i) {
        // A default-built Value stands for null. Numbers are compared with EXPECT_EQ, not with a
        // tolerance, so "12.30" must give the same double as the literal 12.3.
        const platform::frames::Value expected =
            c.values[i] ? platform::frames::Value(*c.values[i]) : platform::frames::Value();
        EXPECT_EQ(field.At(i), expected) << c.cells[i] << (text ? " text" : " holders");
      }
      // A frame without Meta counts as one without notices.
      const std::vector<platform::frames::Notice> notices =
          frame->Meta ? frame->Meta->Notices : std::vector<platform::frames::Notice>{};
      if (*c.notice == '\0') {
        EXPECT_TRUE(notices.empty()) << c.cells.front();
      } else {
        // The whole list is compared, so a second notice would fail too: one warning covers the
        // column however many of its values were rounded.
        EXPECT_EQ(notices,
                  (std::vector<platform::frames::Notice>{{NoticeSeverity::Warning, c.notice}}));
      }
    }
  }
}

TEST(DecimalNumbersTest, SignificantDigitsRunFromTheFirstToTheLastNonZeroDigit) {
  // In "0.0120" only the 1 and the 2 count, giving 2. Sign, decimal point and exponent add
  // nothing: "-12.30" gives 3 and "1.5e10" gives 2. Text without a non-zero digit, the empty one
  // included, gives 0.
  const std::pair<const char*, size_t> cases[] = {
      {"0", 0},      {"0.00", 0},   {"100", 1},    {"0.0120", 2},
      {"-12.30", 3}, {"1.5e10", 2}, {"+007.0", 1}, {"123456789012345.6", 16},
      {"", 0},
  };
  for (const auto& [text, digits] : cases) EXPECT_EQ(SignificantDigits(text), digits) << text;
}

TEST(TextWritersTest, EveryTypeOfTheServiceHasAWriterAndNothingElse) {
  // Walks the converter table itself, so a type added there without a writer fails here under its
  // own key.
  for (const auto& [key, converter] : Converters()) EXPECT_TRUE(TextWriterFor(key)) << key;
  EXPECT_FALSE(TextWriterFor("INTERVAL"));
}

}  // namespace
}  // namespace quelt::pkg::converters
