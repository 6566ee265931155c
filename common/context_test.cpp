/*
 * Checks context behaviour through the public interface alone: value lookup, causes, deadlines,
 * sleeping and cancel callbacks. The tests build small parent and child trees, end one member and
 * look at the others. Deadlines lie either just in the past or an hour or so ahead, so results
 * don't hang on exact timing.
 */
#include "common/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace quelt {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, ValuesComeFromTheNearestContextThatHasTheKey) {
  const Context root = Context::Background().WithValue("a", 1).WithValue("b", 2);
  // WithCancel adds a scope but keeps the value chain, so "b" is still found through it, while the
  // new "a" hides the root's.
  const Context child = root.WithCancel().WithValue("a", 3);
  EXPECT_EQ(std::any_cast<int>(*child.Value("a")), 3);
  EXPECT_EQ(std::any_cast<int>(*child.Value("b")), 2);
  EXPECT_EQ(std::any_cast<int>(*root.Value("a")), 1);
  EXPECT_EQ(child.Value("c"), nullptr);
}

TEST(ContextTest, AnEndReachesChildrenButNotParentsAndTheFirstCauseStays) {
  const Context background = Context::Background();
  // Background has no scope to end, so this cancel has no effect.
  background.Cancel();
  EXPECT_FALSE(background.Err());

  const Context request = background.WithCancel();
  const Context query = request.WithValue("k", 1).WithCancel();
  const Context other = request.WithCancel();
  // Ended before its parent on purpose: when request's cancel arrives later, a cause is already
  // set and must survive.
  other.Cancel("other reason");
  EXPECT_EQ(other.Err(), "other reason");
  EXPECT_FALSE(request.Err());
  EXPECT_FALSE(query.Err());

  request.Cancel();
  request.Cancel("later reason");
  EXPECT_EQ(request.Err(), std::string(kContextCanceled));
  EXPECT_EQ(query.Err(), std::string(kContextCanceled));
  EXPECT_EQ(other.Err(), "other reason");
  // A child made after the end starts ended.
  EXPECT_EQ(request.WithCancel().Err(), std::string(kContextCanceled));
}

TEST(ContextTest, APassedDeadlineEndsTheContextWithItsCause) {
  const Context request = Context::Background().WithCancel();
  const Context past = request.WithDeadline(Context::Clock::now() - 1ns, "timed out");
  EXPECT_EQ(past.Err(), "timed out");
  // The wait is cut to the earlier of wake time and deadline. The deadline has passed, so this
  // returns at once instead of after an hour.
  EXPECT_FALSE(past.Sleep(1h));
  // Err looks only from a context upwards, so a child's passed deadline doesn't show in its
  // parent.
  EXPECT_FALSE(request.Err());
  EXPECT_EQ(request.WithDeadline(Context::Clock::now() - 1ns).Err(),
            std::string(kContextDeadlineExceeded));

  // A far deadline leaves a child alive until its parent ends.
  const Context far = request.WithDeadline(Context::Clock::now() + 1h, "timed out");
  EXPECT_FALSE(far.Err());
  request.Cancel();
  EXPECT_EQ(far.Err(), std::string(kContextCanceled));
}

TEST(ContextTest, TheDeadlineIsTheNearestOfTheAncestors) {
  const auto now = Context::Clock::now();
  EXPECT_FALSE(Context::Background().Deadline());
  EXPECT_FALSE(Context::Background().CanEnd());
  const Context request = Context::Background().WithCancel();
  EXPECT_TRUE(request.CanEnd());
  EXPECT_FALSE(request.Deadline());
  const Context call = request.WithDeadline(now + 1h);
  EXPECT_EQ(call.WithValue("k", 1).Deadline(), now + 1h);
  EXPECT_EQ(call.WithDeadline(now + 1min).Deadline(), now + 1min);
  // The later deadline can't extend the earlier one: the walk up meets none, then now + 2h, then
  // now + 1h, and keeps the smallest.
  EXPECT_EQ(call.WithDeadline(now + 2h).WithCancel().Deadline(), now + 1h);
}

TEST(ContextTest, ACancelWakesASleeperAtOnce) {
  for (const bool cancel_parent : {false, true}) {
    const Context request = Context::Background().WithCancel();
    // The deadline lies beyond the one-hour pause, so only the cancel can end the sleep early.
    const Context query = request.WithValue("k", 1).WithDeadline(Context::Clock::now() + 2h);
    bool slept_out = true;
    // Were the wake missing, this would wait for an hour and the test would time out.
    std::thread sleeper([&] { slept_out = query.Sleep(1h); });
    (cancel_parent ? request : query).Cancel();
    // The join also makes it safe to read slept_out, a plain bool written by the other thread. If
    // the cancel comes before the sleep starts, the result is the same, as the wait checks the
    // cause first.
    sleeper.join();
    EXPECT_FALSE(slept_out);
  }
}

TEST(ContextTest, ALiveContextSleepsOutItsPause) {
  // Without a scope this is a plain thread sleep; the next line takes the timed wait on the
  // scope's condition variable.
  EXPECT_TRUE(Context::Background().Sleep(1ms));
  EXPECT_TRUE(Context::Background().WithCancel().Sleep(1ms));
}

TEST(ContextTest, ACancelCallsEachCallbackOnceUnlessStopped) {
  const Context request = Context::Background().WithCancel();
  const Context query = request.WithValue("k", 1).WithDeadline(Context::Clock::now() + 1h);
  int called = 0;
  int stopped = 0;
  (void)query.OnCancel([&] { ++called; });
  query.StopOnCancel(query.OnCancel([&] { ++stopped; }));
  request.Cancel();
  // query already ended through request, so this second end returns early and called stays 1.
  query.Cancel();
  EXPECT_EQ(called, 1);
  EXPECT_EQ(stopped, 0);
  // Already cancelled: called at once; a context nothing can cancel never calls.
  EXPECT_EQ(query.OnCancel([&] { ++called; }), 0u);
  EXPECT_EQ(called, 2);
  EXPECT_EQ(Context::Background().OnCancel([&] { ++called; }), 0u);
  EXPECT_EQ(called, 2);
}

}  // namespace
}  // namespace quelt
