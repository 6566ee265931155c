/*
 * Feeds text fields to Reader through an in-memory result and checks the typed entries, error
 * messages and JSON log lines that come back. The conversion tables go through ReadOne, which
 * reads once from a reader over one field and one column; the tests on null markers, field counts
 * and closing build their own Reader. Cases whose expected value depends on the time zone run
 * under LocalZone, since TZ is state of the whole process.
 */
#include "client/quelt/reader.h"

#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/datatype/data_type_parser.h"

namespace quelt::client::quelt {
namespace {

using datatype::Column;

// Stands in for the stored result: the real multi-object reader needs object storage, which
// the end-to-end tests bring; here only the field conversions are under test.
class MemoryResult final : public brumo::BrumoReader {
 public:
  explicit MemoryResult(std::vector<std::vector<std::string>> records)
      : records_(std::move(records)) {}
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  Result<bool> NextObj() override { return false; }
  // The views point into records_, so they stay good across later reads while this object lives.
  // At the end next_ is left alone, so a further call reports the end again.
  Result<bool> Read(std::vector<std::string_view>* record) override {
    if (next_ >= records_.size()) return false;
    record->assign(records_[next_].begin(), records_[next_].end());
    ++next_;
    return true;
  }
  bool closed = false;

 private:
  std::vector<std::vector<std::string>> records_;
  size_t next_ = 0;
};

Column ColumnOf(const std::string& type) {
  auto parsed = datatype::NewDataTypeParser().ParseDataType(type);
  EXPECT_TRUE(parsed.has_value()) << type;
  return Column{.Name = "c", .Type = *parsed, .Comment = ""};
}

// The reader and its stored text are destroyed on return, so callers use the record after the text
// it was read from is gone.
Result<std::optional<data::Record>> ReadOne(const std::string& type, const std::string& field) {
  Reader reader(std::make_unique<MemoryResult>(std::vector<std::vector<std::string>>{{field}}),
                {ColumnOf(type)});
  return reader.Read();
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the new TZ. The zone is eight hours ahead of UTC at the
    // instants tested here.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// Integers wider than their column keep the low bits: 300 - 256 = 44 for TINYINT, 65537 - 65536 =
// 1 for SMALLINT. A DOUBLE too small to represent becomes zero, and DECIMAL text passes unchecked.
// TIMESTAMP fields count milliseconds since 1970 and print in the local zone, so 86400000, one
// day, reads 08:00 on 2 January.
TEST_F(LocalZone, ConvertsEachFieldByItsColumnType) {
  const struct {
    std::string type, field, text;
  } cases[] = {
      {"BIGINT", "-9223372036854775808", "-9223372036854775808"},
      {"BIGINT", "+42", "42"},
      {"TINYINT", "300", "44"},
      {"SMALLINT", "65537", "1"},
      {"INT", "-1", "-1"},
      {"INT", "4294967297", "1"},
      {"DOUBLE", "1.5", "1.500000E+00"},
      {"DOUBLE", "-INF", "-Inf"},
      {"DOUBLE", "nan", "NaN"},
      {"DOUBLE", "1e-400", "0.000000E+00"},
      {"FLOAT", "0.1", "1.000000E-01"},
      {"BOOLEAN", "True", "true"},
      {"BOOLEAN", "0", "false"},
      {"STRING", "", ""},
      {"STRING", "a,\"b\"", "a,\"b\""},
      {"ARRAY<INT>", "[1,2]", "[1,2]"},
      {"MAP<STRING,INT>", "{\"a\":1}", "{\"a\":1}"},
      {"DECIMAL(10,2)", "abc", "abc"},
      {"DATE", "2024-02-29", "2024-02-29"},
      {"TIMESTAMP", "86400000", "1970-01-02 08:00:00.000"},
      {"TIMESTAMP", "-1", "1970-01-01 07:59:59.999"},
      {"BINARY", "hi", "unhex('6869')"},
      {"CHAR(3)", "ab ", "ab "},
      {"VARCHAR(20)", "O'Brien, \"x\"", "O'Brien, \"x\""},
      {"VARCHAR(5)", "", ""},
  };
  for (const auto& c : cases) {
    auto record = ReadOne(c.type, c.field);
    ASSERT_TRUE(record.has_value()) << c.type << " " << c.field << ": " << record.error().message();
    ASSERT_TRUE(record->has_value());
    auto entry = (*record)->Get(0);
    ASSERT_TRUE(entry.has_value() && *entry) << c.type << " " << c.field;
    EXPECT_EQ((*entry)->String(), c.text) << c.type << " " << c.field;
  }
}

TEST_F(LocalZone, DateIsMidnightInTheLocalZone) {
  auto record = ReadOne("DATE", "2024-03-09");
  ASSERT_TRUE(record.has_value());
  auto date = std::dynamic_pointer_cast<const data::Date>(*(*record)->Get(0));
  ASSERT_TRUE(date);
  // Midnight in Shanghai is 16:00 UTC on the day before, so the value is 28800 seconds less than
  // that of midnight UTC on 9 March.
  EXPECT_EQ(date->Time().time_since_epoch(), std::chrono::milliseconds(1709913600000));
}

// A field must match as a whole: a leading or trailing space, a second sign or a hex prefix fails.
// 1e39 fails as FLOAT because the largest float is about 3.4e38. Dates need two-digit months and a
// day that exists, and TIMESTAMP rejects date text, with the message worded for dates.
TEST(ReaderTest, BadFieldsFailWithTheirMessages) {
  const struct {
    std::string type, field, message;
  } cases[] = {
      {"BIGINT", "", "Invalid bigint value:"},
      {"BIGINT", "9223372036854775808", "Invalid bigint value:9223372036854775808"},
      {"BIGINT", "+-5", "Invalid bigint value:+-5"},
      {"BIGINT", " 5", "Invalid bigint value: 5"},
      {"TINYINT", "1.0", "Invalid tinyint value:1.0"},
      {"SMALLINT", "x", "Invalid smallint value:x"},
      {"INT", "0x10", "Invalid int value:0x10"},
      {"DOUBLE", "1e400", "Invalid double value:1e400"},
      {"DOUBLE", " 1", "Invalid double value: 1"},
      {"DOUBLE", "nan(1)", "Invalid double value:nan(1)"},
      {"FLOAT", "1e39", "Invalid float value:1e39"},
      {"BOOLEAN", "yes", "Invalid boolean value:yes"},
      {"DATE", "2024-02-30", "Invalid date value:2024-02-30"},
      {"DATE", "2024-2-03", "Invalid date value:2024-2-03"},
      {"DATE", "2024-03-09 ", "Invalid date value:2024-03-09 "},
      {"TIMESTAMP", "2024-03-09 07:05:00", "Invalid date value:2024-03-09 07:05:00"},
  };
  for (const auto& c : cases) {
    // The capture ends before the first assertion, so a failing case cannot leave stderr
    // redirected. parse accepts a single JSON document, so a second log line would fail the case
    // too.
    testing::internal::CaptureStderr();
    auto record = ReadOne(c.type, c.field);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(record.has_value()) << c.type << " " << c.field;
    EXPECT_EQ(record.error().message(), c.message);
    EXPECT_EQ(nlohmann::json::parse(log)["@message"], c.message);
  }
}

// The marker gives null even where the column type could not parse it, as in BIGINT. The empty
// STRING field prints as nothing between two commas, and the VOID column is null whatever its
// field holds.
TEST(ReaderTest, TheNullMarkerIsNullInEveryColumnAndTheEmptyFieldIsNot) {
  Reader reader(std::make_unique<MemoryResult>(std::vector<std::vector<std::string>>{
                    {std::string(kNullMarker), std::string(kNullMarker), std::string(kNullMarker),
                     "", "anything"}}),
                {ColumnOf("BIGINT"), ColumnOf("DATE"), ColumnOf("CHAR(2)"), ColumnOf("STRING"),
                 ColumnOf("VOID")});
  auto record = reader.Read();
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ((*record)->String(), "[NULL, NULL, NULL, , NULL]");
  // The end of the result is a success that holds no record, and reading past it gives the same
  // answer.
  EXPECT_FALSE(*reader.Read());
  EXPECT_FALSE(*reader.Read());
}

TEST(ReaderTest, AFieldCountOtherThanTheColumnsFails) {
  for (auto fields : {std::vector<std::string>{"1", "2", "3"}, std::vector<std::string>{"1"}}) {
    Reader reader(std::make_unique<MemoryResult>(std::vector<std::vector<std::string>>{fields}),
                  {ColumnOf("BIGINT"), ColumnOf("BIGINT")});
    testing::internal::CaptureStderr();
    auto record = reader.Read();
    const auto log = nlohmann::json::parse(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), "The data record colum size not equal schema column size");
    // The log line carries both counts while the error has none; with three fields it contains
    // "size3 not equal".
    EXPECT_EQ(log["@message"], fmt::format("The data record colum size{} not equal schema column "
                                           "size 2",
                                           fields.size()));
  }
}

TEST(ReaderTest, CloseClosesTheStoredResult) {
  auto result = std::make_unique<MemoryResult>(std::vector<std::vector<std::string>>{});
  // The reader owns the result from the move on, so this pointer is good until the reader goes out
  // of scope.
  MemoryResult* raw = result.get();
  Reader reader(std::move(result), {});
  EXPECT_FALSE(*reader.Read());
  EXPECT_TRUE(reader.Close());
  EXPECT_TRUE(raw->closed);
}

}  // namespace
}  // namespace quelt::client::quelt
