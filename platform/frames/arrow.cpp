#include "platform/frames/arrow.h"

#include <type_traits>

#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "platform/frames/arrow_format_generated.h"
#include "platform/frames/large_buffer.h"

namespace quelt::platform::frames {

namespace fb = arrowfb;

namespace {

constexpr char kMagic[] = "ARROW1";  // six bytes, padded to eight at the start of the file
constexpr uint32_t kContinuation = 0xFFFFFFFF;

size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// Metadata values are user text (SQL, labels from rows): never fail on bad UTF-8.
std::string Dump(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

using KeyValues = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>>;

KeyValues Metadata(flatbuffers::FlatBufferBuilder& builder,
                   const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
  entries.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    auto k = builder.CreateString(key.data(), key.size());
    auto v = builder.CreateString(value);
    entries.push_back(fb::CreateKeyValue(builder, k, v));
  }
  return builder.CreateVector(entries);
}

std::pair<fb::Type, flatbuffers::Offset<void>> ArrowType(flatbuffers::FlatBufferBuilder& builder,
                                                         FieldType type) {
  auto integer = [&](int bits, bool is_signed) {
    return std::pair{fb::Type::Int, fb::CreateInt(builder, bits, is_signed).Union()};
  };
  switch (type) {
    case FieldType::Int8:
      return integer(8, true);
    case FieldType::Int16:
      return integer(16, true);
    case FieldType::Int32:
      return integer(32, true);
    case FieldType::Int64:
      return integer(64, true);
    case FieldType::Uint8:
      return integer(8, false);
    case FieldType::Uint16:
      return integer(16, false);
    case FieldType::Uint32:
      return integer(32, false);
    case FieldType::Uint64:
      return integer(64, false);
    case FieldType::Float32:
      return {fb::Type::FloatingPoint,
              fb::CreateFloatingPoint(builder, fb::Precision::SINGLE).Union()};
    case FieldType::Float64:
      return {fb::Type::FloatingPoint,
              fb::CreateFloatingPoint(builder, fb::Precision::DOUBLE).Union()};
    case FieldType::String:
      return {fb::Type::Utf8, fb::CreateUtf8(builder).Union()};
    case FieldType::Bool:
      return {fb::Type::Bool, fb::CreateBool(builder).Union()};
    case FieldType::Time:
      return {fb::Type::Timestamp, fb::CreateTimestamp(builder, fb::TimeUnit::NANOSECOND).Union()};
    case FieldType::Json:
      return {fb::Type::Binary, fb::CreateBinary(builder).Union()};
  }
  return {fb::Type::NONE, 0};
}

flatbuffers::Offset<fb::Schema> BuildSchema(flatbuffers::FlatBufferBuilder& builder,
                                            const Frame& frame) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(frame.Fields.size());
  for (const Field& field : frame.Fields) {
    std::vector<std::pair<std::string_view, std::string>> meta{{"name", field.Name}};
    if (!field.Labels.empty()) meta.emplace_back("labels", Dump(field.Labels));
    if (field.Config) meta.emplace_back("config", Dump(FieldConfigToJson(*field.Config)));
    auto name = builder.CreateString(field.Name);
    auto [type_kind, type] = ArrowType(builder, field.Type());
    auto children = builder.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    auto custom = Metadata(builder, meta);
    fields.push_back(
        fb::CreateField(builder, name, field.Nullable(), type_kind, type, 0, children, custom));
  }
  std::vector<std::pair<std::string_view, std::string>> meta{{"name", frame.Name},
                                                             {"refId", frame.RefID}};
  if (frame.Meta) meta.emplace_back("meta", Dump(FrameMetaToJson(*frame.Meta)));
  auto field_vector = builder.CreateVector(fields);
  auto custom = Metadata(builder, meta);
  return fb::CreateSchema(builder, fb::Endianness::Little, field_vector, custom);
}

// One buffer of the record batch body: where its bytes are and how many of them count.
struct BodyBuffer {
  const uint8_t* data;
  size_t length;
};

void AppendPadded(std::string& out, const void* data, size_t length) {
  out.append(static_cast<const char*>(data), length);
  out.append(Pad8(length) - length, '\0');
}

// Writes one encapsulated message (continuation, length, metadata padded to 8) and returns the
// metadata's length as the file footer counts it: prefix and padding included.
int32_t WriteMessage(std::string& out, const flatbuffers::FlatBufferBuilder& builder) {
  const size_t size = builder.GetSize();
  const uint32_t padded = static_cast<uint32_t>(Pad8(size + 8) - 8);
  out.append(reinterpret_cast<const char*>(&kContinuation), 4);
  out.append(reinterpret_cast<const char*>(&padded), 4);
  out.append(reinterpret_cast<const char*>(builder.GetBufferPointer()), size);
  out.append(padded - size, '\0');
  return static_cast<int32_t>(padded + 8);
}

}  // namespace

namespace {

// The encoding of both forms; of a frame it may consume, each field is destroyed as soon as its
// buffers are in the output, so a large frame and its encoding are never both whole in memory.
template <typename SomeFrame>
Result<std::string> Encode(SomeFrame& frame) {
  constexpr bool release = !std::is_const_v<SomeFrame>;
  auto rows_or = frame.RowLen();
  if (!rows_or) return Fail(rows_or.error());
  const size_t rows = *rows_or;

  std::string out;
  out.append(kMagic, 6);
  out.append(2, '\0');

  // Schema message.
  {
    flatbuffers::FlatBufferBuilder builder(1024);
    auto schema = BuildSchema(builder, frame);
    builder.Finish(fb::CreateMessage(builder, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                                     schema.Union(), 0));
    WriteMessage(out, builder);
  }

  // Record batch: the buffers of every field in schema order, each at an 8-byte boundary.
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  std::vector<BodyBuffer> body;
  std::vector<size_t> buffers_of_field;  // where each field's buffers end in `body`
  size_t body_length = 0;
  auto add = [&](const void* data, size_t length) {
    buffers.emplace_back(static_cast<int64_t>(body_length), static_cast<int64_t>(length));
    body.push_back({static_cast<const uint8_t*>(data), length});
    body_length += Pad8(length);
  };
  const size_t bitmap_bytes = (rows + 7) / 8;
  for (const Field& field : frame.Fields) {
    nodes.emplace_back(static_cast<int64_t>(rows), static_cast<int64_t>(field.NullCount()));
    // A column without nulls may leave its validity bitmap out.
    if (field.NullCount() == 0) {
      add(nullptr, 0);
    } else {
      add(field.ValidityBuffer().data(), bitmap_bytes);
    }
    switch (field.Type()) {
      case FieldType::String:
      case FieldType::Json:
        add(field.OffsetBuffer().data(), (rows + 1) * sizeof(int32_t));
        add(field.ValueBuffer().data(), static_cast<size_t>(field.OffsetBuffer()[rows]));
        break;
      case FieldType::Bool:
        add(field.ValueBuffer().data(), bitmap_bytes);
        break;
      default:
        add(field.ValueBuffer().data(), field.ValueBuffer().size());
        break;
    }
    buffers_of_field.push_back(body.size());
  }

  const int64_t batch_offset = static_cast<int64_t>(out.size());
  int32_t batch_metadata_length = 0;
  flatbuffers::FlatBufferBuilder footer(1024);
  {
    flatbuffers::FlatBufferBuilder builder(256 + 16 * (nodes.size() + buffers.size()));
    auto node_vector = builder.CreateVectorOfStructs(nodes);
    auto buffer_vector = builder.CreateVectorOfStructs(buffers);
    auto batch =
        fb::CreateRecordBatch(builder, static_cast<int64_t>(rows), node_vector, buffer_vector);
    builder.Finish(fb::CreateMessage(builder, fb::MetadataVersion::V5,
                                     fb::MessageHeader::RecordBatch, batch.Union(),
                                     static_cast<int64_t>(body_length)));
    batch_metadata_length = static_cast<int32_t>(Pad8(builder.GetSize() + 8));
    const fb::Block batch_block(batch_offset, batch_metadata_length,
                                static_cast<int64_t>(body_length));
    // The footer repeats the schema: built while the fields are still whole.
    auto schema = BuildSchema(footer, frame);
    auto dictionaries = footer.CreateVectorOfStructs(std::vector<fb::Block>{});
    auto batches = footer.CreateVectorOfStructs(std::vector<fb::Block>{batch_block});
    footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion::V5, schema, dictionaries, batches));

    // The whole file in one allocation: growing it would copy every byte into fresh pages.
    out.reserve(out.size() + static_cast<size_t>(batch_metadata_length) + body_length + 8 +
                footer.GetSize() + 4 + 6);
    AdviseHugePages(out.data(), out.capacity());
    WriteMessage(out, builder);
  }

  size_t next = 0;
  for (size_t f = 0; f < frame.Fields.size(); ++f) {
    for (; next < buffers_of_field[f]; ++next) {
      if (body[next].length > 0) AppendPadded(out, body[next].data, body[next].length);
    }
    if constexpr (release) {
      const Field released = std::move(frame.Fields[f]);  // its buffers go with it
    }
  }
  if constexpr (release) frame.Fields.clear();

  // End-of-stream marker, then the footer that indexes the batch.
  out.append(reinterpret_cast<const char*>(&kContinuation), 4);
  out.append(4, '\0');
  const uint32_t size = footer.GetSize();
  out.append(reinterpret_cast<const char*>(footer.GetBufferPointer()), size);
  out.append(reinterpret_cast<const char*>(&size), 4);
  out.append(kMagic, 6);
  return out;
}

}  // namespace

Result<std::string> MarshalArrow(const Frame& frame) { return Encode(frame); }

Result<std::string> MarshalArrow(Frame&& frame) { return Encode(frame); }

}  // namespace quelt::platform::frames
