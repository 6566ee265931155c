// The Data service's answer as gRPC sends it. The message is a plain QueryDataResponse; what
// differs is its serialisation. gRPC's own copies every byte of a message into buffers of its
// making, so a result of 80 MiB of Arrow frames would be written twice over into fresh memory
// before the socket sees it. Here each large frame goes to gRPC as a slice that owns the frame's
// own bytes, and only the few bytes around it (tags, lengths, error texts) are encoded anew. The
// bytes on the wire are protobuf's encoding of the same message.
#pragma once

#include <grpcpp/impl/codegen/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "proto/backend.pb.h"

namespace quelt::platform::plugin {

struct QueryDataAnswer {
  // Filled by the service. Serialising takes the frames' bytes out of it.
  mutable pluginv2::QueryDataResponse message;
};

// Frames at least this long travel without a copy; shorter ones are copied with their header.
inline constexpr size_t kUncopiedFrameBytes = 64 * 1024;

}  // namespace quelt::platform::plugin

template <>
class grpc::SerializationTraits<quelt::platform::plugin::QueryDataAnswer, void> {
 public:
  // Moves the frames out of answer.message into the buffer's slices (the message is left without
  // them), encoding the rest around them.
  static grpc::Status Serialize(const quelt::platform::plugin::QueryDataAnswer& answer,
                                grpc::ByteBuffer* buffer, bool* own_buffer);
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer,
                                  quelt::platform::plugin::QueryDataAnswer* answer);
};
