/*
 * Adapts the result reader to the row cursor of the SQL access layer. Column names, type names and
 * scan types come from the reader's column list, while rows are pulled one at a time. Next turns a
 * typed record into plain values through PlainValue, and NextText passes the stored fields on as
 * text without building typed entries. Both draw on the same reader, check the slot count against
 * the record and return false at the end.
 */
#include "client/sqldriver/reader.h"

#include <fmt/format.h>

#include "client/sqldriver/data.h"

namespace quelt::client::sqldriver {

using datatype::TypeID;

std::vector<std::string> driverReader::Columns() const {
  std::vector<std::string> names;
  for (const auto& column : reader_->Columns()) names.push_back(column.Name);
  return names;
}

// An index beyond the columns makes at() throw std::out_of_range; ColumnTypeScanType behaves the
// same way.
std::string driverReader::ColumnTypeDatabaseTypeName(size_t index) const {
  return reader_->Columns().at(index).Type->Name();
}

// The choice rests on the type's ID, so DECIMAL(10,2) and other DECIMAL columns share one holder.
// MAP, ARRAY and STRUCT are scanned as text through NullString.
std::optional<sql::ScanType> driverReader::ColumnTypeScanType(size_t index) const {
  switch (reader_->Columns().at(index).Type->ID()) {
    case TypeID::BIGINT:
      return sql::ScanTypeOf<NullInt64>("NullInt64");
    case TypeID::DOUBLE:
      return sql::ScanTypeOf<NullFloat64>("NullFloat64");
    case TypeID::BOOLEAN:
      return sql::ScanTypeOf<NullBool>("NullBool");
    case TypeID::STRING:
    case TypeID::MAP:
    case TypeID::ARRAY:
    case TypeID::CHAR:
    case TypeID::VARCHAR:
    case TypeID::STRUCT:
      return sql::ScanTypeOf<NullString>("NullString");
    case TypeID::DECIMAL:
      return sql::ScanTypeOf<Decimal>("Decimal");
    case TypeID::VOID:
      return sql::ScanTypeOf<NullData>("NullData");
    case TypeID::TINYINT:
      return sql::ScanTypeOf<NullInt8>("NullInt8");
    case TypeID::SMALLINT:
      return sql::ScanTypeOf<NullInt16>("NullInt16");
    case TypeID::INT:
      return sql::ScanTypeOf<NullInt32>("NullInt32");
    case TypeID::FLOAT:
      return sql::ScanTypeOf<NullFloat32>("NullFloat32");
    case TypeID::DATE:
      return sql::ScanTypeOf<NullDate>("NullDate");
    case TypeID::TIMESTAMP:
      return sql::ScanTypeOf<NullTimeStamp>("NullTimeStamp");
    case TypeID::BINARY:
      return sql::ScanTypeOf<Binary>("Binary");
    default:
      return std::nullopt;
  }
}

namespace {

// Gives null when the entry is of another class than Kind, which lets PlainValue fall back instead
// of reading a wrong type.
template <typename Kind>
const Kind* As(const data::DataPtr& entry) {
  return dynamic_cast<const Kind*>(entry.get());
}

// The plain value of one entry, chosen by the code of the value's own type.
sql::Value PlainValue(const data::DataPtr& entry) {
  // A null pointer stands for SQL NULL and has to be caught before the type is asked for.
  if (!entry) return sql::Null{};
  switch (entry->Type()->ID()) {
    case TypeID::BIGINT:
      // In this case and those below, an entry whose class does not match its type code leaves the
      // switch and is wrapped by TypedValue at the end.
      if (auto* v = As<data::BigInt>(entry)) return v->Value();
      break;
    case TypeID::DOUBLE:
      if (auto* v = As<data::Double>(entry)) return v->Value();
      break;
    case TypeID::BOOLEAN:
      if (auto* v = As<data::Bool>(entry)) return v->Value();
      break;
    case TypeID::STRING:
      if (auto* v = As<data::StringData>(entry)) return v->Value();
      break;
    case TypeID::TINYINT:
      if (auto* v = As<data::TinyInt>(entry)) return v->Value();
      break;
    case TypeID::SMALLINT:
      if (auto* v = As<data::SmallInt>(entry)) return v->Value();
      break;
    case TypeID::INT:
      // INT is widened, so -5 arrives as int64_t{-5}, whereas the TINYINT and SMALLINT cases
      // return their values without a cast.
      if (auto* v = As<data::Int>(entry)) return static_cast<int64_t>(v->Value());
      break;
    case TypeID::FLOAT:
      if (auto* v = As<data::Float>(entry)) return v->Value();
      break;
    case TypeID::CHAR:
      if (auto* v = As<data::Char>(entry)) return v->Data();
      break;
    case TypeID::VARCHAR:
      if (auto* v = As<data::VarChar>(entry)) return v->Data();
      break;
    case TypeID::DATE:
      // The entry goes along with its time because some dates do not fit 64-bit nanoseconds: for
      // 9999-12-31 the reader test expects the holder to report OutOfRange, not a wrapped time.
      if (auto* v = As<data::Date>(entry)) return TimeValue(entry, v->Time(), v->UtcOffset());
      break;
    case TypeID::TIMESTAMP:
      if (auto* v = As<data::Timestamp>(entry)) {
        return TimeValue(entry, v->Time(), v->UtcOffset());
      }
      break;
    case TypeID::BINARY:
      if (auto* v = As<data::Binary>(entry)) return sql::Bytes(v->Value());
      break;
    default:
      break;
  }
  // DECIMAL, MAP, ARRAY and STRUCT have no case above, so they arrive here and keep their typed
  // entry.
  return TypedValue(entry);
}

}  // namespace

Result<bool> driverReader::Next(std::vector<sql::Value>& dest) {
  auto record = reader_->Read();
  if (!record) return Fail(record.error());
  // An empty optional is the end of the rows, not an error; dest is left as it was.
  if (!*record) return false;
  const data::Record& row = **record;
  // Checked before the first write, so a mismatch leaves dest unchanged. The record has already
  // been read by then, and the next call goes on with the one after it.
  if (dest.size() != row.Len()) {
    return Fail(fmt::format("expect {} columns, but get {}", dest.size(), row.Len()));
  }
  // The index stays below row.Len(), which is why the result of Get is dereferenced without a
  // check.
  for (size_t i = 0; i < row.Len(); ++i) dest[i] = PlainValue(*row.Get(i));
  return true;
}

Result<bool> driverReader::NextText(std::vector<sql::TextCell>& cells) {
  // fields_ holds views, not copies, so the text they point to must outlive their use below.
  auto more = reader_->ReadText(&fields_);
  // A read error and the end of the rows are both passed on as they came.
  if (!more || !*more) return more;
  if (cells.size() != fields_.size()) {
    return Fail(fmt::format("expect {} columns, but get {}", cells.size(), fields_.size()));
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    const bool null = fields_[i] == quelt::kNullMarker;
    // The flag tells a NULL from a field that is merely empty, since both carry an empty view.
    cells[i] = {null ? std::string_view() : fields_[i], null};
  }
  return true;
}

}  // namespace quelt::client::sqldriver
