#include "platform/plugin/call_watch.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace quelt::platform::plugin {
namespace {

using namespace std::chrono_literals;

TEST(CallWatchTest, ACancelledCallEndsItsContextAndOnlyThatOne) {
  CallWatch watch(1ms);
  std::atomic<bool> first_cancelled = false;
  const Context first = Context::Background().WithCancel();
  const Context second = Context::Background().WithCancel();
  auto first_guard = watch.Watch([&] { return first_cancelled.load(); }, first);
  auto second_guard = watch.Watch([] { return false; }, second);
  first_cancelled = true;
  // Wakes as soon as the watch cancels; were it never to, the test would time out.
  EXPECT_FALSE(first.Sleep(24h));
  EXPECT_EQ(first.Err(), std::string(kContextCanceled));
  EXPECT_FALSE(second.Err());
}

TEST(CallWatchTest, AGoneCallIsNeverAskedAgain) {
  CallWatch watch(1ms);
  std::atomic<int> asked = 0;
  const Context context = Context::Background().WithCancel();
  {
    auto guard = watch.Watch(
        [&] {
          ++asked;
          return false;
        },
        context);
    while (asked.load() < 2) std::this_thread::yield();
  }
  const int after = asked.load();
  // A later call makes the watch go round again; the gone one is not among those asked.
  const Context later = Context::Background().WithCancel();
  std::atomic<bool> later_asked = false;
  auto guard = watch.Watch(
      [&] {
        later_asked = true;
        return true;
      },
      later);
  EXPECT_FALSE(later.Sleep(24h));
  EXPECT_TRUE(later_asked);
  EXPECT_EQ(asked.load(), after);
  EXPECT_FALSE(context.Err());
}

// With more calls than one round asks, the rounds take the calls in turn: none is left unasked.
TEST(CallWatchTest, RoundsTakeTheCallsInTurn) {
  CallWatch watch(1ms, 1);
  std::atomic<int> asked[3] = {0, 0, 0};
  std::vector<CallWatch::Guard> guards;
  for (auto& count : asked) {
    guards.push_back(watch.Watch(
        [&count] {
          ++count;
          return false;
        },
        Context::Background().WithCancel()));
  }
  while (asked[2].load() < 10) std::this_thread::yield();
  EXPECT_GE(asked[0].load(), 9);
  EXPECT_GE(asked[1].load(), 9);
}

}  // namespace
}  // namespace quelt::platform::plugin
