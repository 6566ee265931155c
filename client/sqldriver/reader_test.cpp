#include "client/sqldriver/reader.h"

#include <gtest/gtest.h>

#include "client/datatype/data_type_parser.h"
#include "client/sqldriver/data.h"

namespace quelt::client::sqldriver {
namespace {

// Records made in the test stand in for a query result; the typed reader itself has its own tests.
class RecordsReader final : public quelt::IReader {
 public:
  RecordsReader(std::vector<datatype::Column> columns, std::vector<data::Record> records)
      : columns_(std::move(columns)), records_(std::move(records)) {}
  Result<void> Close() override { return Ok(); }
  const std::vector<datatype::Column>& Columns() const override { return columns_; }
  Result<std::optional<data::Record>> Read() override {
    if (next_ == records_.size()) return std::optional<data::Record>();
    return std::optional<data::Record>(records_[next_++]);
  }

 private:
  std::vector<datatype::Column> columns_;
  std::vector<data::Record> records_;
  size_t next_ = 0;
};

std::vector<datatype::Column> Columns(std::initializer_list<const char*> types) {
  std::vector<datatype::Column> columns;
  for (const char* type : types) {
    columns.push_back(
        {std::string("c_") + type, *datatype::NewDataTypeParser().ParseDataType(type), ""});
  }
  return columns;
}

TEST(DriverReaderTest, ScanTypesFollowTheColumnTypes) {
  driverReader reader(std::make_unique<RecordsReader>(
      Columns({"BIGINT", "DOUBLE", "BOOLEAN", "STRING", "DECIMAL(10,2)", "MAP", "ARRAY", "VOID",
               "TINYINT", "SMALLINT", "INT", "FLOAT", "CHAR(3)", "VARCHAR(20)", "DATE", "TIMESTAMP",
               "BINARY", "STRUCT"}),
      std::vector<data::Record>{}));
  const char* expected[] = {"NullInt64",     "NullFloat64", "NullBool",   "NullString", "Decimal",
                            "NullString",    "NullString",  "NullData",   "NullInt8",   "NullInt16",
                            "NullInt32",     "NullFloat32", "NullString", "NullString", "NullDate",
                            "NullTimeStamp", "Binary",      "NullString"};
  for (size_t i = 0; i < std::size(expected); ++i) {
    auto scan_type = reader.ColumnTypeScanType(i);
    ASSERT_TRUE(scan_type.has_value()) << i;
    EXPECT_EQ(scan_type->Name, expected[i]) << i;
  }
  EXPECT_EQ(reader.ColumnTypeDatabaseTypeName(4), "DECIMAL(10,2)");
  EXPECT_EQ(reader.Columns()[0], "c_BIGINT");
}

TEST(DriverReaderTest, EntriesBecomePlainValuesThatScanIntoTheirHolders) {
  data::Record record;
  record.Append(std::make_shared<data::Int>(-5));
  record.Append(std::make_shared<data::TinyInt>(-128));
  record.Append(std::make_shared<data::Decimal>(10, 2, "12.30"));
  record.Append(nullptr);
  record.Append(std::make_shared<data::Binary>(std::vector<uint8_t>{0x0A, 0xFF}));
  driverReader reader(std::make_unique<RecordsReader>(
      Columns({"INT", "TINYINT", "DECIMAL(10,2)", "DECIMAL(10,2)", "BINARY"}),
      std::vector<data::Record>{record}));

  std::vector<sql::Value> row(5);
  ASSERT_EQ(reader.Next(row), true);
  EXPECT_EQ(row[0], sql::Value(int64_t{-5}));
  EXPECT_EQ(row[1], sql::Value(int8_t{-128}));
  EXPECT_TRUE(std::holds_alternative<sql::Typed>(row[2]));
  EXPECT_TRUE(std::holds_alternative<sql::Null>(row[3]));

  NullInt32 int32;
  ASSERT_TRUE(int32.Scan(row[0]));
  EXPECT_EQ(int32.Int32, -5);
  NullInt8 int8;
  ASSERT_TRUE(int8.Scan(row[1]));
  EXPECT_EQ(int8.Int8, -128);
  Decimal decimal, null_decimal;
  ASSERT_TRUE(decimal.Scan(row[2]));
  EXPECT_EQ(decimal.String(), "12.30");
  ASSERT_TRUE(null_decimal.Scan(row[3]));
  EXPECT_TRUE(null_decimal.IsNull());
  Binary binary;
  ASSERT_TRUE(binary.Scan(row[4]));
  EXPECT_EQ(binary.String(), "unhex('0AFF')");

  EXPECT_EQ(reader.Next(row), false);
}

TEST(DriverReaderTest, ASlotCountOtherThanTheEntriesFails) {
  data::Record record;
  record.Append(std::make_shared<data::BigInt>(1));
  record.Append(std::make_shared<data::BigInt>(2));
  driverReader reader(std::make_unique<RecordsReader>(Columns({"BIGINT", "BIGINT"}),
                                                      std::vector<data::Record>{record}));
  std::vector<sql::Value> row(3);
  EXPECT_EQ(reader.Next(row).error().message(), "expect 3 columns, but get 2");
}

}  // namespace
}  // namespace quelt::client::sqldriver
