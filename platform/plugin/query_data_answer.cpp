#include "platform/plugin/query_data_answer.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpc/slice.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/slice.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::io::CodedOutputStream;
using quelt::platform::plugin::kUncopiedFrameBytes;
using quelt::platform::plugin::QueryDataAnswer;

// Field 1 (responses; in a DataResponse, frames; in a map entry, the key) and field 2 (a map
// entry's value), both length-delimited.
constexpr char kField1 = 0x0a;
constexpr char kField2 = 0x12;

// A length-delimited field of `size` bytes, tag and length included.
size_t FieldSize(size_t size) { return 1 + CodedOutputStream::VarintSize64(size) + size; }

// The tag and length that open a length-delimited field of `size` bytes.
void AppendFieldHead(std::string& out, char tag, size_t size) {
  uint8_t head[1 + 10];
  head[0] = static_cast<uint8_t>(tag);
  const uint8_t* end = CodedOutputStream::WriteVarint64ToArray(size, head + 1);
  out.append(reinterpret_cast<const char*>(head), static_cast<size_t>(end - head));
}

// The slices of the answer, in order: small encoded parts gathered into one copied slice, each
// large frame a slice of its own.
class SliceList {
 public:
  std::string& pending() { return pending_; }

  void AddOwned(std::string&& bytes) {
    Flush();
    auto* owned = new std::string(std::move(bytes));
    grpc_slice slice = grpc_slice_new_with_user_data(
        owned->data(), owned->size(), [](void* text) { delete static_cast<std::string*>(text); },
        owned);
    slices_.emplace_back(slice, grpc::Slice::STEAL_REF);
  }

  grpc::ByteBuffer Finish() {
    Flush();
    return grpc::ByteBuffer(slices_.data(), slices_.size());
  }

 private:
  void Flush() {
    if (pending_.empty()) return;
    slices_.emplace_back(pending_.data(), pending_.size());  // copies
    pending_.clear();
  }

  std::string pending_;
  std::vector<grpc::Slice> slices_;
};

}  // namespace

grpc::Status grpc::SerializationTraits<QueryDataAnswer, void>::Serialize(
    const QueryDataAnswer& answer, grpc::ByteBuffer* buffer, bool* own_buffer) {
  SliceList out;
  for (auto& [ref_id, data] : *answer.message.mutable_responses()) {
    std::vector<std::string> frames(static_cast<size_t>(data.frames_size()));
    for (int i = 0; i < data.frames_size(); ++i) frames[i].swap(*data.mutable_frames(i));
    data.clear_frames();
    // Fields may come in any order: the frames (field 1) go first, the rest after them.
    const std::string rest = data.SerializeAsString();
    size_t value_size = rest.size();
    for (const std::string& frame : frames) value_size += FieldSize(frame.size());
    const size_t entry_size = FieldSize(ref_id.size()) + FieldSize(value_size);

    std::string& head = out.pending();
    AppendFieldHead(head, kField1, entry_size);
    AppendFieldHead(head, kField1, ref_id.size());
    head += ref_id;
    AppendFieldHead(head, kField2, value_size);
    for (std::string& frame : frames) {
      AppendFieldHead(head, kField1, frame.size());
      if (frame.size() >= kUncopiedFrameBytes) {
        out.AddOwned(std::move(frame));
      } else {
        head += frame;
      }
    }
    head += rest;
  }
  grpc::ByteBuffer encoded = out.Finish();
  buffer->Swap(&encoded);
  *own_buffer = true;
  return grpc::Status::OK;
}

grpc::Status grpc::SerializationTraits<QueryDataAnswer, void>::Deserialize(
    grpc::ByteBuffer* buffer, QueryDataAnswer* answer) {
  grpc::Status status = grpc::Status::OK;
  {
    grpc::ProtoBufferReader reader(buffer);
    if (!reader.status().ok()) return reader.status();
    if (!answer->message.ParseFromZeroCopyStream(&reader)) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "the answer is not a QueryDataResponse");
    }
  }
  buffer->Clear();
  return status;
}
