// The data frame model: a frame is a named table of typed, nullable columns (fields) with the
// metadata the host shows beside it. Each field keeps its values directly in Arrow buffers (a
// validity bitmap, fixed-width values or offsets plus UTF-8 bytes), so encoding a frame for the
// host copies buffers rather than values and appending a value never allocates per value.
//
// Usage:
//
//   Frame frame;
//   frame.Name = "A";
//   frame.RefID = "A";
//   frame.Meta = FrameMeta{.ExecutedQueryString = sql, .PreferredVisualization = "table"};
//   frame.Fields.reserve(2);  // references into Fields stay valid only without reallocation
//   Field& time = frame.Fields.emplace_back("time", FieldType::Time);
//   Field& value = frame.Fields.emplace_back("value", FieldType::Float64);
//   time.AppendTime(Time{std::chrono::seconds(1700000000)});
//   value.AppendFloat64(1.5);
//   time.AppendTime(Time{std::chrono::seconds(1700000060)});
//   value.AppendNull();
//   Result<std::string> bytes = MarshalArrow(frame);  // platform/frames/arrow.h
//
// A Field is a value type: copy it, move it, store it in vectors. It is not safe to mutate one
// Field from two threads at once; distinct fields and frames are independent.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/frames/large_buffer.h"

namespace quelt::platform::frames {

// The value types a field can hold. The order matches the alternatives of Value after its
// leading null alternative: Value's index is the type's number plus one.
enum class FieldType : uint8_t {
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bool,
  Time,
  Json,
};

// Bytes a value of a fixed-width type takes in a values buffer; 0 for Bool (bit-packed) and the
// text types (offsets and bytes).
size_t FixedWidthOf(FieldType type);

// "int8", "float64", "string", "time", "json", ...: for error texts and debugging.
std::string_view FieldTypeName(FieldType type);

// A point in time with nanosecond precision, UTC. The Arrow encoding is a nanosecond timestamp.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// A JSON document kept as its text. A distinct type so that JSON never mixes with plain strings.
struct JsonText {
  std::string_view text;
  bool operator==(const JsonText&) const = default;
};

// One value of any field type; std::monostate is null. Text alternatives are views: a Value read
// from a field with At() points into that field's buffer and stays valid until the field is next
// changed; a Value passed to Append() is copied in.
using Value =
    std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                 uint64_t, float, double, std::string_view, bool, Time, JsonText>;

// The field type a non-null Value has; std::nullopt for null.
std::optional<FieldType> TypeOf(const Value& value);

// Series labels of a field, such as {"host": "a"}; sorted by key as the host expects.
using Labels = std::map<std::string, std::string>;

// Display settings of a field. Empty members are left out of the encoded config; Custom, when
// an object, is written as the config's "custom" member.
struct FieldConfig {
  std::string DisplayName;         // "displayName"
  std::string DisplayNameFromDS;   // "displayNameFromDS"
  std::string Description;         // "description"
  std::string Unit;                // "unit"
  std::optional<double> Min;       // "min"
  std::optional<double> Max;       // "max"
  std::optional<double> Interval;  // "interval", milliseconds between points of a time field
  nlohmann::ordered_json Custom;   // "custom"

  bool operator==(const FieldConfig&) const = default;
};

// The config as the host's JSON ("displayName", "unit", ...), members in a fixed order.
nlohmann::ordered_json FieldConfigToJson(const FieldConfig& config);

class Field {
 public:
  // An empty field. A field that is not nullable rejects nulls; it is encoded as a non-nullable
  // Arrow field.
  Field(std::string name, FieldType type, bool nullable = true);

  // Public so callers can rename and label fields freely (long-to-wide conversion does).
  std::string Name;
  frames::Labels Labels;
  std::optional<FieldConfig> Config;

  FieldType Type() const { return type_; }
  bool Nullable() const { return nullable_; }
  size_t Len() const { return len_; }
  size_t NullCount() const { return null_count_; }

  // Room for `rows` values (and, for text fields, `bytes` of text) without reallocation.
  void Reserve(size_t rows, size_t bytes = 0);

  // Appends one value. Fails, changing nothing, when the value's type is not the field's type,
  // when it is null and the field is not nullable, or when a text field would pass the Arrow
  // limit of 2^31-1 bytes of text.
  Result<void> Append(const Value& value);

  // Typed appenders for hot loops. Precondition: the field has that type (and, for AppendNull,
  // is nullable); checked by assertions in debug builds. AppendString and AppendJson fail only
  // past the text limit above.
  void AppendNull();
  void AppendInt8(int8_t v);
  void AppendInt16(int16_t v);
  void AppendInt32(int32_t v);
  void AppendInt64(int64_t v);
  void AppendUint8(uint8_t v);
  void AppendUint16(uint16_t v);
  void AppendUint32(uint32_t v);
  void AppendUint64(uint64_t v);
  void AppendFloat32(float v);
  void AppendFloat64(double v);
  void AppendBool(bool v);
  void AppendTime(Time v);
  Result<void> AppendString(std::string_view v);
  Result<void> AppendJson(std::string_view v);

  // Appends value `row` of `other`, which must have the same type (checked: fails otherwise).
  Result<void> AppendFrom(const Field& other, size_t row);

  // Value `row` (< Len()); std::monostate when null. Views stay valid until the next change.
  Value At(size_t row) const;
  bool IsNull(size_t row) const;

  // The Arrow buffers, for the encoder: the validity bitmap (bit i set when row i is not null;
  // empty when there has never been a null), the values (fixed-width little-endian values, one
  // bit per value for Bool, UTF-8 bytes for String and Json) and, for String and Json, the
  // Len()+1 offsets into the values.
  const LargeBuffer<uint8_t>& ValidityBuffer() const { return validity_; }
  const LargeBuffer<uint8_t>& ValueBuffer() const { return values_; }
  const LargeBuffer<int32_t>& OffsetBuffer() const { return offsets_; }

  // Equal names, types, nullability, labels, configs and values.
  bool operator==(const Field& other) const;

 private:
  bool IsText() const { return type_ == FieldType::String || type_ == FieldType::Json; }
  size_t FixedWidth() const;
  void MarkValid();
  void MarkNull();
  template <typename T>
  void PushFixed(T v);
  Result<void> PushText(std::string_view v);
  Result<void> CheckValue(const Value& value) const;
  void AppendChecked(const Value& value);

  FieldType type_;
  bool nullable_;
  size_t len_ = 0;
  size_t null_count_ = 0;
  LargeBuffer<uint8_t> validity_;
  LargeBuffer<uint8_t> values_;
  LargeBuffer<int32_t> offsets_;
};

// How much a notice matters; written "info", "warning" or "error" as the host's front end reads
// it.
enum class NoticeSeverity : uint8_t { Info, Warning, Error };

// A message about the frame that the host shows beside its data, such as a warning that values
// were left out.
struct Notice {
  NoticeSeverity Severity = NoticeSeverity::Info;
  std::string Text;

  bool operator==(const Notice&) const = default;
};

// Frame-level metadata the host reads. Empty members are left out of the encoded "meta" JSON.
struct FrameMeta {
  // The frame's data type for the host, such as "timeseries-wide", "timeseries-long", "table".
  std::string Type;
  // Version of that data type, written as "typeVersion": [major, minor] when Type is set.
  std::array<unsigned, 2> TypeVersion{0, 0};
  // The query text as it was run, after macro expansion: "executedQueryString".
  std::string ExecutedQueryString;
  // "graph", "table", "logs", "trace", "nodeGraph": "preferredVisualisationType".
  std::string PreferredVisualization;
  // Free-form data for the front end: "custom" when not null.
  nlohmann::ordered_json Custom;
  // "notices": [{"severity": "warning", "text": "..."}], in order.
  std::vector<Notice> Notices;

  bool operator==(const FrameMeta&) const = default;
};

// The meta as the host's JSON, members in a fixed order.
nlohmann::ordered_json FrameMetaToJson(const FrameMeta& meta);

struct Frame {
  std::string Name;
  std::string RefID;
  std::optional<FrameMeta> Meta;
  std::vector<Field> Fields;

  // The number of rows: the common length of the fields (0 without fields). Fails with a text
  // naming the first field whose length differs.
  Result<size_t> RowLen() const;

  bool operator==(const Frame&) const = default;
};

using Frames = std::vector<Frame>;

}  // namespace quelt::platform::frames
