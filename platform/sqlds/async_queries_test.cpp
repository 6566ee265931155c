/*
 * Checks the table's rules on ownership, cancelling, ageing and capacity, the ageing with a clock
 * the test moves by hand.
 */
#include "platform/sqlds/async_queries.h"

#include <set>

#include <gtest/gtest.h>

namespace quelt::platform::sqlds {
namespace {

using namespace std::chrono;

TEST(AsyncQueriesTest, AQueryIsKnownToItsDataSourceUntilItIsForgottenOrTooOld) {
  steady_clock::time_point now{};
  AsyncQueries table(100, hours(24), [&] { return now; });
  const std::string id = table.Add({.DataSource = "1/a", .JobId = "j-1", .SQL = "SELECT 1"});
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(table.Find(id, "1/a"));
  EXPECT_EQ(table.Find(id, "1/a")->JobId, "j-1");
  EXPECT_FALSE(table.Find(id, "2/b"));
  EXPECT_FALSE(table.Cancel(id, "2/b"));
  EXPECT_FALSE(table.Find(id, "1/a")->Cancelled);
  EXPECT_TRUE(table.Cancel(id, "1/a"));
  EXPECT_TRUE(table.Find(id, "1/a")->Cancelled);

  // One millisecond short of 24 hours the query is still known; at exactly 24 hours it is gone, as
  // the limit itself counts as too old.
  now += hours(24) - milliseconds(1);
  EXPECT_TRUE(table.Find(id, "1/a"));
  now += milliseconds(1);
  EXPECT_FALSE(table.Find(id, "1/a"));
  EXPECT_FALSE(table.Cancel(id, "1/a"));

  const std::string next = table.Add({.DataSource = "1/a"});
  table.Forget(next);
  EXPECT_FALSE(table.Find(next, "1/a"));
}

// With room for 3, the fourth Add drops ids[0] and the fifth ids[1], which leaves the last three.
TEST(AsyncQueriesTest, AFullTableDropsTheOldestAndIdsDoNotRepeat) {
  AsyncQueries table(3, hours(24));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(table.Add({.DataSource = "d"}));
  EXPECT_FALSE(table.Find(ids[0], "d"));
  EXPECT_FALSE(table.Find(ids[1], "d"));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(table.Find(ids[i], "d")) << i;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
}  // namespace quelt::platform::sqlds
