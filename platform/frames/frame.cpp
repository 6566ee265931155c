/*
 * Stores one column of typed values in Arrow-style buffers and turns frame metadata into the
 * host's JSON. An append first writes the value's slot into the values buffer (text also adds an
 * end offset), and then MarkValid or MarkNull records the row and advances the length. That order
 * matters because bit-packed writes use the current length as the index of the new row. Reading
 * reverses this: At looks at the validity bitmap, then loads the slot or slices the text. Append
 * and AppendFrom check types at run time and report errors, while the typed appenders only assert.
 */
#include "platform/frames/frame.h"

#include <cassert>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quelt::platform::frames {

namespace {

// Text offsets are int32_t and the last one equals the total byte count, so that total has to fit
// in an int32_t. Exactly 2147483647 bytes is still accepted.
constexpr size_t kMaxTextBytes = std::numeric_limits<int32_t>::max();

// Copies the bytes out instead of casting the pointer, since a byte buffer holds no T objects to
// refer to. Row 3 of an int32_t column is bytes 12 to 15.
template <typename T>
T LoadAt(const LargeBuffer<uint8_t>& bytes, size_t row) {
  T v;
  std::memcpy(&v, bytes.data() + row * sizeof(T), sizeof(T));
  return v;
}

// Bits run from the least significant end of each byte, as Arrow lays them out: row 10 is bit 2 of
// byte 1.
bool GetBit(const LargeBuffer<uint8_t>& bits, size_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Grows the buffer with zero bytes when bit i lies past its end, so bitmaps can be written one row
// at a time without sizing them first.
void PutBit(LargeBuffer<uint8_t>& bits, size_t i, bool on) {
  if (bits.size() <= i / 8) bits.Resize(i / 8 + 1, 0);
  if (on) {
    bits[i / 8] |= uint8_t(1u << (i % 8));
  } else {
    bits[i / 8] &= uint8_t(~(1u << (i % 8)));
  }
}

const char* NoticeSeverityName(NoticeSeverity severity) {
  switch (severity) {
    case NoticeSeverity::Warning:
      return "warning";
    case NoticeSeverity::Error:
      return "error";
    default:
      return "info";
  }
}

Error TextTooLong(std::string_view field) {
  return Error(fmt::format("field {}: text passes the 2147483647 byte limit of a column", field));
}

}  // namespace

std::string_view FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::Int8:
      return "int8";
    case FieldType::Int16:
      return "int16";
    case FieldType::Int32:
      return "int32";
    case FieldType::Int64:
      return "int64";
    case FieldType::Uint8:
      return "uint8";
    case FieldType::Uint16:
      return "uint16";
    case FieldType::Uint32:
      return "uint32";
    case FieldType::Uint64:
      return "uint64";
    case FieldType::Float32:
      return "float32";
    case FieldType::Float64:
      return "float64";
    case FieldType::String:
      return "string";
    case FieldType::Bool:
      return "bool";
    case FieldType::Time:
      return "time";
    case FieldType::Json:
      return "json";
  }
  // Reached only by a number outside the enum; the switch has no default, which lets compilers
  // warn when a new type is not handled.
  return "unknown";
}

// Relies on Value listing its alternatives in FieldType order after the null. A string_view has
// index 11 and gives 10, FieldType::String. Reordering either list without the other would
// mislabel values.
std::optional<FieldType> TypeOf(const Value& value) {
  if (value.index() == 0) return std::nullopt;
  return static_cast<FieldType>(value.index() - 1);
}

// ordered_json keeps insertion order, so the order of these statements is the order of the members
// in the output.
nlohmann::ordered_json FieldConfigToJson(const FieldConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!config.DisplayName.empty()) out["displayName"] = config.DisplayName;
  if (!config.DisplayNameFromDS.empty()) out["displayNameFromDS"] = config.DisplayNameFromDS;
  if (!config.Description.empty()) out["description"] = config.Description;
  if (!config.Unit.empty()) out["unit"] = config.Unit;
  if (config.Min) out["min"] = *config.Min;
  if (config.Max) out["max"] = *config.Max;
  if (config.Interval) out["interval"] = *config.Interval;
  if (!config.Custom.is_null()) out["custom"] = config.Custom;
  return out;
}

nlohmann::ordered_json FrameMetaToJson(const FrameMeta& meta) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!meta.Type.empty()) {
    out["type"] = meta.Type;
    // Two numbers in braces become a JSON array, such as [0,1]. The version is written only
    // together with a type.
    out["typeVersion"] = {meta.TypeVersion[0], meta.TypeVersion[1]};
  }
  if (!meta.Custom.is_null()) out["custom"] = meta.Custom;
  if (!meta.Notices.empty()) {
    // The reference is used only inside this block: ordered_json keeps members in a vector, so
    // adding another member to `out` may move the array.
    nlohmann::ordered_json& notices = out["notices"] = nlohmann::ordered_json::array();
    for (const Notice& notice : meta.Notices) {
      // Each inner pair starts with a string, so the library builds an object here rather than an
      // array of arrays.
      notices.push_back({{"severity", NoticeSeverityName(notice.Severity)}, {"text", notice.Text}});
    }
  }
  if (!meta.ExecutedQueryString.empty()) out["executedQueryString"] = meta.ExecutedQueryString;
  if (!meta.PreferredVisualization.empty()) {
    out["preferredVisualisationType"] = meta.PreferredVisualization;
  }
  return out;
}

Field::Field(std::string name, FieldType type, bool nullable)
    : Name(std::move(name)), type_(type), nullable_(nullable) {
  // The leading 0 is the start of row 0. It keeps one more offset than rows and gives AppendNull a
  // last offset to repeat even in an empty field.
  if (IsText()) offsets_.PushBack(0);
}

size_t Field::FixedWidth() const { return FixedWidthOf(type_); }

// These widths must equal the sizeof(T) that PushFixed writes and LoadAt steps by. AppendNull pads
// with this many bytes, so a mismatch would shift every row after a null.
size_t FixedWidthOf(FieldType type) {
  switch (type) {
    case FieldType::Int8:
    case FieldType::Uint8:
      return 1;
    case FieldType::Int16:
    case FieldType::Uint16:
      return 2;
    case FieldType::Int32:
    case FieldType::Uint32:
    case FieldType::Float32:
      return 4;
    case FieldType::Int64:
    case FieldType::Uint64:
    case FieldType::Float64:
    case FieldType::Time:
      return 8;
    default:
      return 0;  // Bool is bit-packed; text has offsets
  }
}

// Bit buffers round up to whole bytes: 10 rows need (10 + 7) / 8 = 2.
void Field::Reserve(size_t rows, size_t bytes) {
  if (IsText()) {
    offsets_.Reserve(rows + 1);
    values_.Reserve(bytes);
  } else if (type_ == FieldType::Bool) {
    values_.Reserve((rows + 7) / 8);
  } else {
    values_.Reserve(rows * FixedWidth());
  }
  // A missing bitmap is left missing, because an empty one means that the field has no nulls.
  if (!validity_.empty()) validity_.Reserve((rows + 7) / 8);
}

// Call this after the value is stored, since it moves len_ to the next row. Without a bitmap there
// is no bit to set.
void Field::MarkValid() {
  if (!validity_.empty()) PutBit(validity_, len_, true);
  ++len_;
}

// For a first null at row 10, the bitmap gets 10 / 8 + 1 = 2 bytes, bits 0 to 9 are set for the
// earlier rows, and bit 10 stays clear. Later rows then write their own bit.
void Field::MarkNull() {
  if (validity_.empty()) {
    // The bitmap is made on the first null: until then every row is valid.
    validity_.Resize(len_ / 8 + 1, 0);
    for (size_t i = 0; i < len_; ++i) PutBit(validity_, i, true);
  }
  PutBit(validity_, len_, false);
  ++null_count_;
  ++len_;
}

template <typename T>
void Field::PushFixed(T v) {
  std::memcpy(values_.Extend(sizeof(T)), &v, sizeof(T));
}

// Checks the limit before touching either buffer, so a failed call leaves the field as it was. The
// check also makes the cast to int32_t below lossless. The caller still has to call MarkValid.
Result<void> Field::PushText(std::string_view v) {
  if (values_.size() + v.size() > kMaxTextBytes) return Fail(TextTooLong(Name));
  const auto* data = reinterpret_cast<const uint8_t*>(v.data());
  if (!v.empty() && data >= values_.data() && data < values_.data() + values_.size()) {
    // A value read from this field: growing the buffer would move it before it is copied.
    const std::string copy(v);
    values_.Append(reinterpret_cast<const uint8_t*>(copy.data()), copy.size());
  } else {
    values_.Append(data, v.size());
  }
  offsets_.PushBack(static_cast<int32_t>(values_.size()));
  return Ok();
}

// A null still takes a slot, so that row numbers keep matching positions: text repeats the last
// offset for a zero-length value, Bool gets a 0 bit, and other types get zero bytes. Equality
// depends on this fixed filler.
void Field::AppendNull() {
  assert(nullable_);
  if (IsText()) {
    offsets_.PushBack(offsets_.back());
  } else if (type_ == FieldType::Bool) {
    PutBit(values_, len_, false);
  } else {
    values_.Resize(values_.size() + FixedWidth(), 0);
  }
  MarkNull();
}

// The assertion is the only type check here. In a build without assertions, a call on a field of
// another type would write a slot of the wrong width and misplace the rows after it.
#define QUELT_FIXED_APPENDER(Method, Kind, T) \
  void Field::Method(T v) {                   \
    assert(type_ == FieldType::Kind);         \
    PushFixed(v);                             \
    MarkValid();                              \
  }
QUELT_FIXED_APPENDER(AppendInt8, Int8, int8_t)
QUELT_FIXED_APPENDER(AppendInt16, Int16, int16_t)
QUELT_FIXED_APPENDER(AppendInt32, Int32, int32_t)
QUELT_FIXED_APPENDER(AppendInt64, Int64, int64_t)
QUELT_FIXED_APPENDER(AppendUint8, Uint8, uint8_t)
QUELT_FIXED_APPENDER(AppendUint16, Uint16, uint16_t)
QUELT_FIXED_APPENDER(AppendUint32, Uint32, uint32_t)
QUELT_FIXED_APPENDER(AppendUint64, Uint64, uint64_t)
QUELT_FIXED_APPENDER(AppendFloat32, Float32, float)
QUELT_FIXED_APPENDER(AppendFloat64, Float64, double)
#undef QUELT_FIXED_APPENDER

void Field::AppendBool(bool v) {
  assert(type_ == FieldType::Bool);
  PutBit(values_, len_, v);
  MarkValid();
}

void Field::AppendTime(Time v) {
  assert(type_ == FieldType::Time);
  // Kept as a signed 64-bit count of nanoseconds since the Unix epoch; At rebuilds the Time from
  // the same count.
  PushFixed<int64_t>(v.time_since_epoch().count());
  MarkValid();
}

Result<void> Field::AppendString(std::string_view v) {
  assert(type_ == FieldType::String);
  // Returning before MarkValid keeps len_ in step with the offsets when the text does not fit.
  if (auto pushed = PushText(v); !pushed) return pushed;
  MarkValid();
  return Ok();
}

Result<void> Field::AppendJson(std::string_view v) {
  assert(type_ == FieldType::Json);
  if (auto pushed = PushText(v); !pushed) return pushed;
  MarkValid();
  return Ok();
}

// Types must match exactly, with no widening: an int32_t is refused by an Int64 field. Null has no
// type of its own, so only nullability decides it.
Result<void> Field::CheckValue(const Value& value) const {
  const std::optional<FieldType> kind = TypeOf(value);
  if (!kind) {
    if (!nullable_) return Fail(fmt::format("field {}: null in a non-nullable field", Name));
    return Ok();
  }
  if (*kind != type_) {
    return Fail(fmt::format("field {}: cannot store a {} value in a {} field", Name,
                            FieldTypeName(*kind), FieldTypeName(type_)));
  }
  return Ok();
}

// Needs a value that CheckValue has accepted. PushFixed takes its width from the alternative held,
// not from type_, so an unchecked value could break the column's layout.
void Field::AppendChecked(const Value& value) {
  std::visit(
      [this](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          AppendNull();
        } else if constexpr (std::is_same_v<T, bool>) {
          AppendBool(v);
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendTime(v);
        } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, JsonText>) {
          // Length was checked by the caller.
        } else {
          PushFixed(v);
          MarkValid();
        }
      },
      value);
}

// Text leaves through its own appenders because they can fail on length, whereas AppendChecked has
// no way to report an error.
Result<void> Field::Append(const Value& value) {
  if (auto ok = CheckValue(value); !ok) return ok;
  if (const auto* s = std::get_if<std::string_view>(&value)) return AppendString(*s);
  if (const auto* j = std::get_if<JsonText>(&value)) return AppendJson(j->text);
  AppendChecked(value);
  return Ok();
}

// The type is compared before At reads the row, so a mismatch is reported even if `row` does not
// exist in `other`. A null row is still refused when this field is not nullable. `other` may be
// this very field; PushText handles the overlapping view.
Result<void> Field::AppendFrom(const Field& other, size_t row) {
  if (other.type_ != type_) {
    return Fail(fmt::format("field {}: cannot copy a {} value into a {} field", Name,
                            FieldTypeName(other.type_), FieldTypeName(type_)));
  }
  return Append(other.At(row));
}

bool Field::IsNull(size_t row) const { return !validity_.empty() && !GetBit(validity_, row); }

Value Field::At(size_t row) const {
  assert(row < len_);
  // Nulls must be caught first, since the slot of a null holds zeros that would read as a real 0,
  // false or empty text.
  if (IsNull(row)) return std::monostate{};
  switch (type_) {
    case FieldType::Int8:
      return LoadAt<int8_t>(values_, row);
    case FieldType::Int16:
      return LoadAt<int16_t>(values_, row);
    case FieldType::Int32:
      return LoadAt<int32_t>(values_, row);
    case FieldType::Int64:
      return LoadAt<int64_t>(values_, row);
    case FieldType::Uint8:
      return LoadAt<uint8_t>(values_, row);
    case FieldType::Uint16:
      return LoadAt<uint16_t>(values_, row);
    case FieldType::Uint32:
      return LoadAt<uint32_t>(values_, row);
    case FieldType::Uint64:
      return LoadAt<uint64_t>(values_, row);
    case FieldType::Float32:
      return LoadAt<float>(values_, row);
    case FieldType::Float64:
      return LoadAt<double>(values_, row);
    case FieldType::Bool:
      return GetBit(values_, row);
    case FieldType::Time:
      return Time{std::chrono::nanoseconds(LoadAt<int64_t>(values_, row))};
    case FieldType::String:
    case FieldType::Json: {
      // Row r spans offsets r to r + 1. With offsets 0, 2, 7, 8, row 1 starts at byte 2 and is 5
      // bytes long.
      std::string_view text(reinterpret_cast<const char*>(values_.data()) + offsets_[row],
                            offsets_[row + 1] - offsets_[row]);
      if (type_ == FieldType::Json) return JsonText{text};
      return text;
    }
  }
  return std::monostate{};
}

// Runs from cheap to costly: descriptions and counts, then null positions, then contents.
// Comparing null positions row by row is needed because a null and a stored zero have the same
// value bytes.
bool Field::operator==(const Field& other) const {
  if (Name != other.Name || type_ != other.type_ || nullable_ != other.nullable_ ||
      Labels != other.Labels || Config != other.Config || len_ != other.len_ ||
      null_count_ != other.null_count_ || offsets_ != other.offsets_) {
    return false;
  }
  for (size_t i = 0; i < len_; ++i) {
    if (IsNull(i) != other.IsNull(i)) return false;
  }
  // Null slots always hold zero bytes, so whole buffers compare (and NaN equals itself here).
  if (type_ == FieldType::Bool) {
    for (size_t i = 0; i < len_; ++i) {
      if (GetBit(values_, i) != GetBit(other.values_, i)) return false;
    }
    return true;
  }
  return values_ == other.values_;
}

// Field 0 sets the expected length, and the scan stops at the first field that differs. The
// encoder needs this agreement, as a frame's fields are its columns.
Result<size_t> Frame::RowLen() const {
  if (Fields.empty()) return 0;
  const size_t rows = Fields[0].Len();
  for (size_t i = 1; i < Fields.size(); ++i) {
    if (Fields[i].Len() != rows) {
      return Fail(fmt::format(
          "frame {} has fields of different lengths: field 0 has {} rows but field {} has {}", Name,
          rows, i, Fields[i].Len()));
    }
  }
  return rows;
}

}  // namespace quelt::platform::frames
