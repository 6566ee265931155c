#include "platform/plugin/query_places.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quelt::platform::plugin {
namespace {

using namespace std::chrono_literals;

// What the waiters were told, in order: "name" when placed, "name: cause" when refused.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> told;

  QueryPlaces::Then For(std::string name) {
    return [this, name](std::optional<Error> refused) {
      std::lock_guard lock(mutex);
      if (refused) {
        EXPECT_NE(refused->As<NotRun>(), nullptr);
        told.push_back(name + ": " + refused->message());
      } else {
        told.push_back(name);
      }
      changed.notify_all();
    };
  }
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return told.size() >= count; });
    return told;
  }
};

// Each request runs at most its share; the process at most its limit; a freed place goes to
// whoever waited first, whatever their request.
TEST(QueryPlacesTest, ARequestTakesItsShareAndFreedPlacesGoInArrivalOrder) {
  QueryPlaces places(/*limit=*/4, /*share=*/2);
  Log log;
  const auto greedy = places.NewShare();
  const auto other = places.NewShare();
  const auto late = places.NewShare();
  for (const char* name : {"g1", "g2", "g3", "g4"}) {
    places.Enter(greedy, Context::Background(), log.For(name));
  }
  places.Enter(other, Context::Background(), log.For("o1"));
  places.Enter(other, Context::Background(), log.For("o2"));
  places.Enter(late, Context::Background(), log.For("l1"));
  EXPECT_EQ(log.told, (std::vector<std::string>{"g1", "g2", "o1", "o2"}));

  // l1 waited for the process before g3 could join it: l1 comes first.
  places.Leave(greedy);
  EXPECT_EQ(log.told.back(), "l1");
  places.Leave(other);
  EXPECT_EQ(log.told.back(), "g3");
  places.Leave(greedy);
  places.Leave(greedy);
  EXPECT_EQ(log.told.back(), "g4");
  EXPECT_EQ(log.told.size(), 7u);
}

// A waiter whose context ends is told its cause and holds nothing: those behind it move up.
TEST(QueryPlacesTest, WaitingEndsWithTheContextAndLeavesNoPlaceTaken) {
  QueryPlaces places(/*limit=*/1, /*share=*/1);
  Log log;
  const auto holder = places.NewShare();
  places.Enter(holder, Context::Background(), log.For("holder"));

  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const Context later = Context::Background().WithCancel();
  const Context expiring = Context::Background().WithDeadline(Context::Clock::now() + 20ms);
  const auto request = places.NewShare();
  places.Enter(request, cancelled, log.For("cancelled"));
  places.Enter(request, later, log.For("later"));
  places.Enter(places.NewShare(), expiring, log.For("expiring"));
  places.Enter(places.NewShare(), Context::Background(), log.For("patient"));
  later.Cancel("gave up");
  EXPECT_EQ(log.WaitFor(4),
            (std::vector<std::string>{"holder", "cancelled: context canceled", "later: gave up",
                                      "expiring: context deadline exceeded"}));
  places.Leave(holder);
  EXPECT_EQ(log.WaitFor(5).back(), "patient");
}

}  // namespace
}  // namespace quelt::platform::plugin
