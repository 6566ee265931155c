/*
 * Checks the row cursor over records built in memory: the scan type chosen per column, the plain
 * value made from each entry, and the failure on a wrong slot count. RecordsReader plays the
 * result reader and hands out its records in order. The tests then scan the resulting values into
 * the holders, so the conversion in driverReader and the holders are checked as a pair. The time
 * cases sit on both sides of the limits of 64-bit nanoseconds.
 */
#include "client/sqldriver/reader.h"

#include <fmt/format.h>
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
    // An empty optional signals the end, and repeated calls keep giving it because next_ no longer
    // moves.
    if (next_ == records_.size()) return std::optional<data::Record>();
    return std::optional<data::Record>(records_[next_++]);
  }

 private:
  std::vector<datatype::Column> columns_;
  std::vector<data::Record> records_;
  size_t next_ = 0;
};

// Builds one column per type text, named after it, so "BIGINT" gives the column c_BIGINT. The
// parse result is dereferenced unchecked, so the texts must be valid types.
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
  // Entry i belongs to column i of the list above; both lists must change together.
  const char* expected[] = {"NullInt64",     "NullFloat64", "NullBool",   "NullString", "Decimal",
                            "NullString",    "NullString",  "NullData",   "NullInt8",   "NullInt16",
                            "NullInt32",     "NullFloat32", "NullString", "NullString", "NullDate",
                            "NullTimeStamp", "Binary",      "NullString"};
  for (size_t i = 0; i < std::size(expected); ++i) {
    auto scan_type = reader.ColumnTypeScanType(i);
    ASSERT_TRUE(scan_type.has_value()) << i;
    EXPECT_EQ(scan_type->Name, expected[i]) << i;
  }
  // The type name keeps its parameters, although the scan type for the same column ignores them.
  EXPECT_EQ(reader.ColumnTypeDatabaseTypeName(4), "DECIMAL(10,2)");
  EXPECT_EQ(reader.Columns()[0], "c_BIGINT");
}

TEST(DriverReaderTest, EntriesBecomePlainValuesThatScanIntoTheirHolders) {
  data::Record record;
  record.Append(std::make_shared<data::Int>(-5));
  record.Append(std::make_shared<data::TinyInt>(-128));
  record.Append(std::make_shared<data::Decimal>(10, 2, "12.30"));
  // A null entry is how a record holds SQL NULL, here in a DECIMAL column.
  record.Append(nullptr);
  record.Append(std::make_shared<data::Binary>(std::vector<uint8_t>{0x0A, 0xFF}));
  driverReader reader(std::make_unique<RecordsReader>(
      Columns({"INT", "TINYINT", "DECIMAL(10,2)", "DECIMAL(10,2)", "BINARY"}),
      std::vector<data::Record>{record}));

  std::vector<sql::Value> row(5);
  ASSERT_EQ(reader.Next(row), true);
  // The INT entry is expected as int64_t, while the TINYINT entry below keeps its 8-bit type.
  EXPECT_EQ(row[0], sql::Value(int64_t{-5}));
  EXPECT_EQ(row[1], sql::Value(int8_t{-128}));
  // A decimal has no plain form in the row, so it travels as a typed value and the Decimal holder
  // unpacks it.
  EXPECT_TRUE(std::holds_alternative<sql::Typed>(row[2]));
  EXPECT_TRUE(std::holds_alternative<sql::Null>(row[3]));

  // The int64_t from the row has to fit back into the 32-bit holder that ColumnTypeScanType names
  // for INT.
  NullInt32 int32;
  ASSERT_TRUE(int32.Scan(row[0]));
  EXPECT_EQ(int32.Int32, -5);
  NullInt8 int8;
  ASSERT_TRUE(int8.Scan(row[1]));
  EXPECT_EQ(int8.Int8, -128);
  Decimal decimal, null_decimal;
  ASSERT_TRUE(decimal.Scan(row[2]));
  EXPECT_EQ(decimal.String(), "12.30");
  // Scanning a NULL succeeds and leaves the holder null; it is not an error.
  ASSERT_TRUE(null_decimal.Scan(row[3]));
  EXPECT_TRUE(null_decimal.IsNull());
  Binary binary;
  ASSERT_TRUE(binary.Scan(row[4]));
  // The bytes 0x0A and 0xFF are printed as two uppercase hex digits each, leading zero included.
  EXPECT_EQ(binary.String(), "unhex('0AFF')");

  // The single record is used up, so the next call reports the end.
  EXPECT_EQ(reader.Next(row), false);
}

// The first and last days that a point in time of nanoseconds since 1970 holds at midnight UTC
// are 1677-09-22 and 2262-04-11; the first and last milliseconds are +-9223372036854.
TEST(DriverReaderTest, TimesBeyondTheNanosecondRangeAreNeverWrapped) {
  using namespace std::chrono;
  using data::TimePoint;
  const auto day = [](year_month_day date) { return TimePoint(sys_days(date)); };
  const auto ms = [](int64_t count) { return TimePoint(milliseconds(count)); };
  // The cases come in neighbouring pairs around each limit: 1677-09-21 must fail and 1677-09-22
  // must fit, and likewise one millisecond decides at 9223372036854.
  const struct {
    const char* type;
    TimePoint time;
    bool fits;
  } cases[] = {
      {"DATE", day(year(9999) / 12 / 31), false},
      {"DATE", day(year(1) / 1 / 1), false},
      {"DATE", day(year(1677) / 9 / 21), false},  // midnight is 12 minutes too early
      {"DATE", day(year(1677) / 9 / 22), true},
      {"DATE", day(year(2262) / 4 / 11), true},
      {"DATE", day(year(2262) / 4 / 12), false},
      {"TIMESTAMP", ms(-9223372036855), false},
      {"TIMESTAMP", ms(-9223372036854), true},
      {"TIMESTAMP", ms(9223372036854), true},
      {"TIMESTAMP", ms(9223372036855), false},
      {"TIMESTAMP", day(year(9999) / 12 / 31) + 86399999ms, false},
  };
  for (const auto& c : cases) {
    // Names the type and the tick count in a failure message, since the cases share the same
    // assertions.
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.time.time_since_epoch().count()));
    data::Record record;
    if (std::string_view(c.type) == "DATE") {
      record.Append(std::make_shared<data::Date>(c.time));
    } else {
      record.Append(std::make_shared<data::Timestamp>(c.time));
    }
    driverReader reader(
        std::make_unique<RecordsReader>(Columns({c.type}), std::vector<data::Record>{record}));
    std::vector<sql::Value> row(1);
    ASSERT_EQ(reader.Next(row), true);
    EXPECT_EQ(FitsTime(c.time), c.fits);

    NullDate date;
    NullTimeStamp stamp;
    // The cast gives both arms the common base type, so holder refers to date or stamp itself and
    // the checks below see what Scan changed.
    sql::NullTime& holder =
        std::string_view(c.type) == "DATE" ? static_cast<sql::NullTime&>(date) : stamp;
    ASSERT_TRUE(holder.Scan(row[0]));
    // Just one of the two holders is scanned; the other keeps its initial false, so the "or"
    // yields the flag of the scanned one.
    EXPECT_EQ(date.OutOfRange || stamp.OutOfRange, !c.fits);
    EXPECT_EQ(holder.Valid, c.fits);
    if (c.fits) {
      // A time that fits must arrive as a plain sql::Time with the same instant in nanoseconds.
      ASSERT_TRUE(std::holds_alternative<sql::Time>(row[0]));
      EXPECT_EQ(holder.Time.Instant, time_point_cast<nanoseconds>(c.time));
    } else {
      // A time that does not fit leaves the default value, so no wrapped date can be read from the
      // holder.
      EXPECT_EQ(holder.Time, sql::Time{});
    }
  }
}

TEST(DriverReaderTest, ASlotCountOtherThanTheEntriesFails) {
  data::Record record;
  record.Append(std::make_shared<data::BigInt>(1));
  record.Append(std::make_shared<data::BigInt>(2));
  driverReader reader(std::make_unique<RecordsReader>(Columns({"BIGINT", "BIGINT"}),
                                                      std::vector<data::Record>{record}));
  // Three slots meet a record of two entries, which Next must reject rather than fill partly.
  std::vector<sql::Value> row(3);
  EXPECT_EQ(reader.Next(row).error().message(), "expect 3 columns, but get 2");
}

}  // namespace
}  // namespace quelt::client::sqldriver
