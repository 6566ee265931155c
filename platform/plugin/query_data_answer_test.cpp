#include "platform/plugin/query_data_answer.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::platform::plugin {
namespace {

// Every slice's bytes, in order: what goes on the wire.
std::string WireBytes(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

TEST(QueryDataAnswerTest, TheWireCarriesProtobufsEncodingOfTheMessage) {
  // Frames on both sides of the copy limit (the empty one too), a frame long enough for a
  // three-byte length, queries without frames, and every other field.
  pluginv2::QueryDataResponse expected;
  auto& a = (*expected.mutable_responses())["A"];
  a.add_frames(std::string(kUncopiedFrameBytes, 'a'));
  a.add_frames("small");
  a.add_frames("");
  a.add_frames(std::string(3 << 20, 'b'));
  a.set_status(200);
  a.set_errorsource("plugin");
  auto& b = (*expected.mutable_responses())["B"];
  b.set_error("cannot convert");
  b.set_status(500);
  b.set_jsonmeta("{\"x\":1}");
  b.set_errorsource("downstream");
  (*expected.mutable_responses())[std::string(200, 'r')].add_frames(
      std::string(kUncopiedFrameBytes - 1, 'c'));
  (*expected.mutable_responses())[""];

  QueryDataAnswer answer{expected};
  grpc::ByteBuffer buffer;
  bool own = false;
  ASSERT_TRUE(grpc::SerializationTraits<QueryDataAnswer>::Serialize(answer, &buffer, &own).ok());
  EXPECT_TRUE(own);
  // The large frames were taken, not copied.
  EXPECT_EQ(answer.message.responses().at("A").frames_size(), 0);

  pluginv2::QueryDataResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(WireBytes(buffer)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, expected))
      << decoded.ShortDebugString().substr(0, 500);

  QueryDataAnswer read;
  ASSERT_TRUE(grpc::SerializationTraits<QueryDataAnswer>::Deserialize(&buffer, &read).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(read.message, expected));
}

TEST(QueryDataAnswerTest, AnEmptyAnswerIsEmpty) {
  QueryDataAnswer answer;
  grpc::ByteBuffer buffer;
  bool own = false;
  ASSERT_TRUE(grpc::SerializationTraits<QueryDataAnswer>::Serialize(answer, &buffer, &own).ok());
  EXPECT_EQ(buffer.Length(), 0u);
}

}  // namespace
}  // namespace quelt::platform::plugin
