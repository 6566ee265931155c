// Turning rows into a data frame: for each column the first converter whose type name equals
// the column's database type name, or whose pattern is found in it, decides the holder its
// values are scanned into, the field type, and how a filled holder becomes a field value.
// Columns that no converter matches go through the framework's default converter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "common/result.h"
#include "platform/frames/frame.h"
#include "platform/sql/db.h"
#include "platform/sql/driver.h"
#include "platform/sql/text_rows.h"

namespace quelt::platform::sqlds {

// A JSON document as text, for JSON fields.
struct JsonValue {
  std::string Text;
  bool operator==(const JsonValue&) const = default;
};

// A value that the field's type cannot hold, such as a date beyond the years 1677 to 2262 for a
// time field (nanoseconds since 1970 in 64 bits). The field gets a null in its place, never a
// wrapped value, and the frame a warning notice with the column's count of such values.
struct OutOfRange {
  bool operator==(const OutOfRange&) const = default;
};

// A number that a float64 field holds only rounded, such as a decimal of more than 15
// significant digits: the field gets `Value`, and the frame a warning notice with the column's
// count of such values.
struct Rounded {
  double Value = 0;
  bool operator==(const Rounded&) const = default;
};

// A field value that owns its text; the alternatives follow frames::FieldType in order after the
// leading null, and OutOfRange and Rounded come last.
using FieldValue = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t,
                                uint16_t, uint32_t, uint64_t, float, double, std::string, bool,
                                frames::Time, JsonValue, OutOfRange, Rounded>;

struct FrameConverter {
  frames::FieldType FieldType = frames::FieldType::String;
  // From the holder just scanned (always of the converter's scan type, or the column's when the
  // converter names none) to the field value, or an error.
  std::function<Result<FieldValue>(const sql::Scanner&)> ConverterFunc;
};

// Writes the values of one column, given as the text the database sent, straight into the
// column's field: made once per column of a result, then called for every value, with no
// allocation on the way but the field's own growth.
class TextFieldWriter {
 public:
  virtual ~TextFieldWriter() = default;
  // Appends the value `text` to `field` or fails with the conversion's error text.
  virtual Result<void> Append(std::string_view text, frames::Field& field) = 0;
  // Appends the column's NULL; a null of the field unless the converter says otherwise.
  virtual void AppendNull(frames::Field& field) { field.AppendNull(); }
  // Values the field could not hold, written as nulls (see OutOfRange), and values it holds only
  // rounded (see Rounded).
  size_t OutOfRangeCount = 0;
  size_t RoundedCount = 0;
};

struct Converter {
  std::string Name;
  // The holder type values are scanned into; the column's own when absent.
  std::optional<sql::ScanType> InputScanType;
  // The exact database type name this converter takes.
  std::string InputTypeName;
  // Or a pattern searched for in the database type name (anchor it with ^ to match a prefix).
  std::shared_ptr<const RE2> InputTypeRegex;
  sqlds::FrameConverter FrameConverter;
  // For drivers whose rows arrive as text (sql::TextRows): a writer with the same outcome as
  // scanning into the holder and converting, made once per column. When every column of a
  // result has one, the rows take this path; otherwise all go through the holders.
  std::function<std::unique_ptr<TextFieldWriter>()> TextWriter;
};

// True when `converter` takes a column of this database type name.
bool Matches(const Converter& converter, std::string_view database_type_name);

// The converter for a column that nothing matches: the standard holders (NullBool, NullInt16,
// NullInt32, NullInt64, NullFloat64, NullString, NullTime) map to their nullable field types;
// any other or missing scan type keeps the raw value and shows its text.
Converter DefaultConverter(const sql::ColumnType& column);

// Reads the rows into one frame with one nullable field per column. Rows that offer their text
// (sql::TextRows) go straight into the fields when every column's converter has a TextWriter. With
// a row limit above zero it keeps that many rows; when the result has more, it stops reading there
// and the frame gets the warning notice "result truncated to <limit> rows". Each column that had
// OutOfRange values gets a warning notice naming it and their count, and each that had Rounded
// values another, ahead of that one. Fails
// before reading when two columns share a name, and with the unchanged text of the first failure of
// the driver, a holder or a converter.
Result<frames::Frame> FrameFromRows(sql::Rows& rows, const std::vector<Converter>& converters,
                                    int64_t row_limit = 0);

}  // namespace quelt::platform::sqlds
