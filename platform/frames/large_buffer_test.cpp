#include "platform/frames/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace quelt::platform::frames {
namespace {

// Growth crosses from malloc to mappings of their own and then moves pages between mappings:
// every value written before must survive each step, copies and moves included.
TEST(LargeBufferTest, ValuesSurviveGrowthIntoAndBetweenMappings) {
  LargeBuffer<uint32_t> buffer;
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 3'000'000; ++i) {  // about 11 MiB: several moves past 2 MiB
    buffer.PushBack(i * 7);
    expected.push_back(i * 7);
  }
  const uint32_t tail[] = {1, 2, 3};
  buffer.Append(tail, 3);
  expected.insert(expected.end(), tail, tail + 3);
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin()));

  LargeBuffer<uint32_t> copy = buffer;
  EXPECT_EQ(copy, buffer);
  LargeBuffer<uint32_t> moved = std::move(buffer);
  EXPECT_EQ(moved, copy);
  EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty

  moved.Resize(5);
  moved.Resize(8, 9);
  EXPECT_EQ(std::vector<uint32_t>(moved.begin(), moved.end()),
            (std::vector<uint32_t>{0, 7, 14, 21, 28, 9, 9, 9}));
}

TEST(LargeBufferTest, ReserveAndExtendHandOutRoomWithoutMovingValues) {
  LargeBuffer<uint8_t> bytes;
  bytes.Reserve(size_t{5} << 20);
  const uint8_t* before = bytes.data();
  uint8_t* room = bytes.Extend(size_t{4} << 20);
  std::iota(room, room + 256, uint8_t{0});
  EXPECT_EQ(bytes.data(), before);
  EXPECT_GE(bytes.capacity(), size_t{5} << 20);
  EXPECT_EQ(bytes[255], 255);
}

}  // namespace
}  // namespace quelt::platform::frames
