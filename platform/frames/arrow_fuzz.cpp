// Frames hold user text and any numbers: every frame built from the input must encode, and the
// file must read back, structure checked, to the same names, types, values and metadata.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/frames/arrow.h"
#include "testing/arrow_read/arrow_read.h"

namespace {

using namespace quelt::platform::frames;

// Metadata values as the encoder writes them: bad UTF-8 replaced, never refused.
std::string Dump(const nlohmann::ordered_json& json) {
  // These arguments must equal the encoder's, because the texts are compared byte for byte: -1
  // writes the JSON without line breaks and false leaves non-ASCII characters unescaped.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Aborting ends the run in release builds too, where an assert would be compiled out, and the
// fuzzer reports it as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Adds exactly one row whichever branch runs, which keeps the fields of a frame equally long. The
// choice of a null is drawn only for nullable fields.
void AppendValue(FuzzedDataProvider& in, Field& field) {
  if (field.Nullable() && in.ConsumeBool()) return field.AppendNull();
  switch (field.Type()) {
    case FieldType::Int8:
      return field.AppendInt8(in.ConsumeIntegral<int8_t>());
    case FieldType::Int16:
      return field.AppendInt16(in.ConsumeIntegral<int16_t>());
    case FieldType::Int32:
      return field.AppendInt32(in.ConsumeIntegral<int32_t>());
    case FieldType::Int64:
      return field.AppendInt64(in.ConsumeIntegral<int64_t>());
    case FieldType::Uint8:
      return field.AppendUint8(in.ConsumeIntegral<uint8_t>());
    case FieldType::Uint16:
      return field.AppendUint16(in.ConsumeIntegral<uint16_t>());
    case FieldType::Uint32:
      return field.AppendUint32(in.ConsumeIntegral<uint32_t>());
    case FieldType::Uint64:
      return field.AppendUint64(in.ConsumeIntegral<uint64_t>());
    // The provider draws finite numbers only, so no NaN, which differs even from itself, reaches
    // the final comparison.
    case FieldType::Float32:
      return field.AppendFloat32(in.ConsumeFloatingPoint<float>());
    case FieldType::Float64:
      return field.AppendFloat64(in.ConsumeFloatingPoint<double>());
    case FieldType::Bool:
      return field.AppendBool(in.ConsumeBool());
    case FieldType::Time:
      return field.AppendTime(Time{std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>())});
    case FieldType::String:
      // The bytes are arbitrary, bad UTF-8 included, and the append has to accept them; the same
      // goes for Json below, whose text need not parse.
      Check(field.AppendString(in.ConsumeRandomLengthString(64)).has_value());
      return;
    case FieldType::Json:
      Check(field.AppendJson(in.ConsumeRandomLengthString(64)).has_value());
      return;
  }
}

// When the input runs out the provider goes on returning zero, false and empty strings, so even an
// empty input gives a complete frame, one without fields.
Frame BuildFrame(FuzzedDataProvider& in) {
  Frame frame;
  frame.Name = in.ConsumeRandomLengthString(16);
  frame.RefID = in.ConsumeRandomLengthString(8);
  if (in.ConsumeBool()) {
    FrameMeta meta{.ExecutedQueryString = in.ConsumeRandomLengthString(32),
                   .PreferredVisualization = in.ConsumeRandomLengthString(8)};
    if (in.ConsumeBool()) {
      meta.Notices.push_back({static_cast<NoticeSeverity>(in.ConsumeIntegralInRange(0, 2)),
                              in.ConsumeRandomLengthString(32)});
    }
    frame.Meta = std::move(meta);
  }
  // Up to 40 rows makes validity bitmaps of as many as five bytes, with row counts that are
  // multiples of eight and ones that are not.
  const size_t rows = in.ConsumeIntegralInRange<size_t>(0, 40);
  const size_t fields = in.ConsumeIntegralInRange<size_t>(0, 6);
  frame.Fields.reserve(fields);
  for (size_t f = 0; f < fields; ++f) {
    // Json is the upper end of the range, so a type numbered after it would not be drawn.
    const auto type = static_cast<FieldType>(
        in.ConsumeIntegralInRange<int>(0, static_cast<int>(FieldType::Json)));
    Field& field =
        frame.Fields.emplace_back(in.ConsumeRandomLengthString(16), type, in.ConsumeBool());
    // The right side of an assignment is evaluated first, so the label's value is drawn before its
    // key.
    if (in.ConsumeBool())
      field.Labels[in.ConsumeRandomLengthString(8)] = in.ConsumeRandomLengthString(8);
    if (in.ConsumeBool()) {
      field.Config = FieldConfig{.DisplayNameFromDS = in.ConsumeRandomLengthString(8),
                                 .Unit = in.ConsumeRandomLengthString(4)};
    }
    for (size_t r = 0; r < rows; ++r) AppendValue(in, field);
  }
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A const frame selects the encoder that leaves its input whole, and the checks below need it
  // whole.
  const Frame frame = BuildFrame(in);
  auto encoded = MarshalArrow(frame);
  // The fields all have the same number of rows, so the encoder has no unequal lengths to refuse.
  Check(encoded.has_value());
  auto read = ReadArrow(*encoded);
  Check(read.has_value());

  Check(read->frame.Name == frame.Name && read->frame.RefID == frame.RefID);
  // The key is counted before it is looked up, since the lookup with [] would itself add a missing
  // key.
  Check(read->schema_metadata.count("meta") == (frame.Meta ? 1u : 0u));
  if (frame.Meta) Check(read->schema_metadata["meta"] == Dump(FrameMetaToJson(*frame.Meta)));
  Check(read->frame.Fields.size() == frame.Fields.size());
  for (size_t f = 0; f < frame.Fields.size(); ++f) {
    // A copy, because its labels and config are removed before the comparison.
    Field expected = frame.Fields[f];
    auto& metadata = read->field_metadata[f];
    Check(metadata["name"] == expected.Name);
    Check(metadata.count("labels") == (expected.Labels.empty() ? 0u : 1u));
    if (!expected.Labels.empty()) Check(metadata["labels"] == Dump(expected.Labels));
    Check(metadata.count("config") == (expected.Config ? 1u : 0u));
    if (expected.Config) Check(metadata["config"] == Dump(FieldConfigToJson(*expected.Config)));
    // The reader returns labels and config as text in field_metadata and not in the Field, so they
    // are checked above and cleared here.
    expected.Labels.clear();
    expected.Config.reset();
    Check(read->frame.Fields[f] == expected);
  }
  return 0;
}
