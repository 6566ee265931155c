#include "testing/arrow_read/arrow_read.h"

#include <cstring>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include "platform/frames/arrow_format_generated.h"

namespace quelt::platform::frames {

namespace fb = arrowfb;

namespace {

constexpr std::string_view kMagic("ARROW1\0\0", 8);
constexpr uint32_t kContinuation = 0xFFFFFFFF;

template <typename T>
T Load(std::string_view file, size_t at) {
  T v;
  std::memcpy(&v, file.data() + at, sizeof(T));
  return v;
}

bool Aligned(int64_t n) { return n % 8 == 0; }

Result<FieldType> TypeOfField(const fb::Field& field) {
  switch (field.type_type()) {
    case fb::Type::Int: {
      const fb::Int* integer = field.type_as_Int();
      const bool is_signed = integer->is_signed();
      switch (integer->bit_width()) {
        case 8:
          return is_signed ? FieldType::Int8 : FieldType::Uint8;
        case 16:
          return is_signed ? FieldType::Int16 : FieldType::Uint16;
        case 32:
          return is_signed ? FieldType::Int32 : FieldType::Uint32;
        case 64:
          return is_signed ? FieldType::Int64 : FieldType::Uint64;
        default:
          return Fail(fmt::format("integer of {} bits", integer->bit_width()));
      }
    }
    case fb::Type::FloatingPoint:
      if (field.type_as_FloatingPoint()->precision() == fb::Precision::SINGLE) {
        return FieldType::Float32;
      }
      if (field.type_as_FloatingPoint()->precision() == fb::Precision::DOUBLE) {
        return FieldType::Float64;
      }
      return Fail("half-precision floating point");
    case fb::Type::Utf8:
      return FieldType::String;
    case fb::Type::Binary:
      return FieldType::Json;
    case fb::Type::Bool:
      return FieldType::Bool;
    case fb::Type::Timestamp:
      if (field.type_as_Timestamp()->unit() != fb::TimeUnit::NANOSECOND) {
        return Fail("timestamp not in nanoseconds");
      }
      return FieldType::Time;
    default:
      return Fail("a type frames do not use");
  }
}

std::map<std::string, std::string> Metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* pairs) {
  std::map<std::string, std::string> out;
  if (pairs == nullptr) return out;
  for (const fb::KeyValue* pair : *pairs) {
    out[pair->key() ? pair->key()->str() : ""] = pair->value() ? pair->value()->str() : "";
  }
  return out;
}

// The bytes of one buffer of the batch body.
struct Span {
  const uint8_t* data;
  size_t length;
};

template <typename T>
T At(const Span& values, size_t row) {
  T v;
  std::memcpy(&v, values.data + row * sizeof(T), sizeof(T));
  return v;
}

bool Bit(const Span& bits, size_t i) { return (bits.data[i / 8] >> (i % 8)) & 1; }

// Appends row `row` of a fixed-width or boolean column to `field`.
void AppendFixed(Field& field, const Span& values, size_t row) {
  switch (field.Type()) {
    case FieldType::Int8:
      return field.AppendInt8(At<int8_t>(values, row));
    case FieldType::Int16:
      return field.AppendInt16(At<int16_t>(values, row));
    case FieldType::Int32:
      return field.AppendInt32(At<int32_t>(values, row));
    case FieldType::Int64:
      return field.AppendInt64(At<int64_t>(values, row));
    case FieldType::Uint8:
      return field.AppendUint8(At<uint8_t>(values, row));
    case FieldType::Uint16:
      return field.AppendUint16(At<uint16_t>(values, row));
    case FieldType::Uint32:
      return field.AppendUint32(At<uint32_t>(values, row));
    case FieldType::Uint64:
      return field.AppendUint64(At<uint64_t>(values, row));
    case FieldType::Float32:
      return field.AppendFloat32(At<float>(values, row));
    case FieldType::Float64:
      return field.AppendFloat64(At<double>(values, row));
    case FieldType::Bool:
      return field.AppendBool(Bit(values, row));
    case FieldType::Time:
      return field.AppendTime(Time{std::chrono::nanoseconds(At<int64_t>(values, row))});
    default:
      return;
  }
}

// The values of one field from its node and buffers.
Result<Field> ReadColumn(Field field, const fb::FieldNode& node, const std::vector<Span>& buffers,
                         size_t rows) {
  const bool text = field.Type() == FieldType::String || field.Type() == FieldType::Json;
  if (buffers.size() != (text ? 3u : 2u)) return Fail("wrong number of buffers");
  if (node.length() != static_cast<int64_t>(rows)) return Fail("node length is not the row count");
  const Span& validity = buffers[0];
  if (validity.length != 0 && validity.length < (rows + 7) / 8) {
    return Fail("validity bitmap shorter than the rows");
  }
  int64_t nulls = 0;
  for (size_t i = 0; validity.length != 0 && i < rows; ++i) nulls += Bit(validity, i) ? 0 : 1;
  if (nulls != node.null_count()) return Fail("null count differs from the validity bitmap");
  if (nulls > 0 && !field.Nullable()) return Fail("nulls in a non-nullable field");

  if (text) {
    const Span& offsets = buffers[1];
    const Span& bytes = buffers[2];
    if (offsets.length < (rows + 1) * sizeof(int32_t)) return Fail("offsets shorter than rows");
    if (At<int32_t>(offsets, 0) != 0) return Fail("first offset is not 0");
    for (size_t i = 0; i < rows; ++i) {
      const int32_t begin = At<int32_t>(offsets, i);
      const int32_t end = At<int32_t>(offsets, i + 1);
      if (end < begin || static_cast<size_t>(end) > bytes.length) {
        return Fail("offsets decrease or pass the text");
      }
      if (validity.length != 0 && !Bit(validity, i)) {
        field.AppendNull();
        continue;
      }
      const std::string_view value(reinterpret_cast<const char*>(bytes.data) + begin, end - begin);
      auto appended =
          field.Type() == FieldType::Json ? field.AppendJson(value) : field.AppendString(value);
      if (!appended) return Fail(appended.error());
    }
    return field;
  }

  const Span& values = buffers[1];
  const size_t need =
      field.Type() == FieldType::Bool ? (rows + 7) / 8 : rows * FixedWidthOf(field.Type());
  if (values.length < need) return Fail("value buffer shorter than the rows");
  for (size_t i = 0; i < rows; ++i) {
    if (validity.length != 0 && !Bit(validity, i)) {
      field.AppendNull();
    } else {
      AppendFixed(field, values, i);
    }
  }
  return field;
}

// The flatbuffer of the message at `at` (continuation, length, metadata), checked.
Result<const fb::Message*> MessageAt(std::string_view file, size_t at, size_t* metadata_length) {
  if (!Aligned(static_cast<int64_t>(at)) || at + 8 > file.size()) {
    return Fail("message outside the file or off an 8-byte boundary");
  }
  if (Load<uint32_t>(file, at) != kContinuation) return Fail("no continuation marker");
  const uint32_t length = Load<uint32_t>(file, at + 4);
  if (!Aligned(length + 8) || at + 8 + length > file.size()) return Fail("bad message length");
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data()) + at + 8;
  flatbuffers::Verifier verifier(bytes, length);
  if (!verifier.VerifyBuffer<fb::Message>(nullptr)) return Fail("message does not verify");
  *metadata_length = length + 8;
  return flatbuffers::GetRoot<fb::Message>(bytes);
}

}  // namespace

Result<ArrowContents> ReadArrow(std::string_view file) {
  const auto failed = [](std::string_view what) -> std::unexpected<Error> {
    return Fail(fmt::format("arrow file: {}", what));
  };
  if (file.size() < 8 + 8 + 10 || file.substr(0, 8) != kMagic ||
      file.substr(file.size() - 6) != kMagic.substr(0, 6)) {
    return failed("no magic at both ends");
  }
  const int32_t footer_size = Load<int32_t>(file, file.size() - 10);
  if (footer_size <= 0 || static_cast<size_t>(footer_size) > file.size() - 10 - 8) {
    return failed("bad footer size");
  }
  const size_t footer_at = file.size() - 10 - footer_size;
  if (!Aligned(static_cast<int64_t>(footer_at))) return failed("footer off an 8-byte boundary");
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  flatbuffers::Verifier footer_check(bytes + footer_at, footer_size);
  if (!fb::VerifyFooterBuffer(footer_check)) return failed("footer does not verify");
  const fb::Footer* footer = fb::GetFooter(bytes + footer_at);
  const fb::Schema* schema = footer->schema();
  if (schema == nullptr || schema->fields() == nullptr) return failed("footer without schema");
  if (footer->record_batches() == nullptr || footer->record_batches()->size() != 1) {
    return failed("not exactly one record batch");
  }

  size_t schema_length = 0;
  auto schema_message = MessageAt(file, 8, &schema_length);
  if (!schema_message) return failed(schema_message.error().message());
  const fb::Schema* first = (*schema_message)->header_as_Schema();
  if (first == nullptr || first->fields() == nullptr ||
      first->fields()->size() != schema->fields()->size()) {
    return failed("schema message differs from the footer's");
  }

  ArrowContents contents;
  contents.schema_metadata = Metadata(schema->custom_metadata());
  contents.frame.Name = contents.schema_metadata["name"];
  contents.frame.RefID = contents.schema_metadata["refId"];
  std::vector<Field> empty;
  for (const fb::Field* field : *schema->fields()) {
    auto type = TypeOfField(*field);
    if (!type) return failed(type.error().message());
    empty.emplace_back(field->name() ? field->name()->str() : "", *type, field->nullable());
    contents.field_metadata.push_back(Metadata(field->custom_metadata()));
  }

  const fb::Block* block = footer->record_batches()->Get(0);
  if (!Aligned(block->offset()) || !Aligned(block->meta_data_length()) ||
      !Aligned(block->body_length()) || block->offset() < static_cast<int64_t>(8 + schema_length)) {
    return failed("block off an 8-byte boundary or over the schema");
  }
  size_t metadata_length = 0;
  auto message = MessageAt(file, static_cast<size_t>(block->offset()), &metadata_length);
  if (!message) return failed(message.error().message());
  if (static_cast<int64_t>(metadata_length) != block->meta_data_length() ||
      (*message)->body_length() != block->body_length()) {
    return failed("block and message disagree");
  }
  const fb::RecordBatch* batch = (*message)->header_as_RecordBatch();
  if (batch == nullptr || batch->nodes() == nullptr || batch->buffers() == nullptr) {
    return failed("no record batch");
  }
  const size_t body_at = static_cast<size_t>(block->offset()) + metadata_length;
  const size_t body_length = static_cast<size_t>(block->body_length());
  if (body_at + body_length + 8 > footer_at) return failed("body runs into the footer");
  if (Load<uint32_t>(file, body_at + body_length) != kContinuation ||
      Load<uint32_t>(file, body_at + body_length + 4) != 0) {
    return failed("no end-of-stream marker after the body");
  }
  if (batch->length() < 0 || batch->nodes()->size() != empty.size()) {
    return failed("one node per field expected");
  }
  const size_t rows = static_cast<size_t>(batch->length());

  size_t next_buffer = 0;
  for (size_t i = 0; i < empty.size(); ++i) {
    const bool text = empty[i].Type() == FieldType::String || empty[i].Type() == FieldType::Json;
    std::vector<Span> spans;
    for (size_t b = 0; b < (text ? 3u : 2u); ++b, ++next_buffer) {
      if (next_buffer >= batch->buffers()->size()) return failed("too few buffers");
      const fb::Buffer* buffer = batch->buffers()->Get(next_buffer);
      if (buffer->offset() < 0 || buffer->length() < 0 || !Aligned(buffer->offset()) ||
          static_cast<size_t>(buffer->offset() + buffer->length()) > body_length) {
        return failed("buffer off an 8-byte boundary or outside the body");
      }
      spans.push_back({bytes + body_at + buffer->offset(), static_cast<size_t>(buffer->length())});
    }
    auto column = ReadColumn(std::move(empty[i]), *batch->nodes()->Get(i), spans, rows);
    if (!column) return failed(fmt::format("field {}: {}", i, column.error().message()));
    contents.frame.Fields.push_back(std::move(*column));
  }
  if (next_buffer != batch->buffers()->size()) return failed("too many buffers");
  return contents;
}

}  // namespace quelt::platform::frames
