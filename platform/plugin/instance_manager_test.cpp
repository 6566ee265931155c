/*
 * Exercises the instance cache with factories that build a FakeInstance from the settings, so a
 * test can tell by the stored text which call made the instance it got. Counting the factory's
 * calls separates a cached answer from a new creation. The last test holds one creation open with
 * a condition variable to observe what other requests do meanwhile.
 */
#include "platform/plugin/instance_manager.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quelt::platform::plugin {
namespace {

using namespace std::chrono_literals;

class FakeInstance : public Instance {
 public:
  explicit FakeInstance(std::string settings) : settings(std::move(settings)) {}
  Result<QueryDataResponse> QueryData(const Context&, const QueryDataRequest&) override {
    return QueryDataResponse{};
  }
  Result<CheckHealthResult> CheckHealth(const Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, settings, ""};
  }
  Result<CallResourceResponse> CallResource(const Context&, const CallResourceRequest&) override {
    return CallResourceResponse{};
  }
  const std::string settings;
};

// Requests built with the same updated_ms look unchanged to Get even when their JSON differs; the
// tests rely on this.
PluginContext ForDataSource(std::string uid, std::string json, int64_t updated_ms = 1) {
  PluginContext plugin;
  plugin.OrgID = 1;
  plugin.DataSourceInstanceSettings.emplace();
  plugin.DataSourceInstanceSettings->UID = std::move(uid);
  plugin.DataSourceInstanceSettings->JSONData = std::move(json);
  plugin.DataSourceInstanceSettings->Updated =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(updated_ms));
  return plugin;
}

// Makes an instance from the settings text; text "bad" fails.
struct CountingFactory {
  std::atomic<int> calls = 0;
  InstanceFactory Get() {
    // The lambda keeps a pointer to this object, so the CountingFactory must outlive the manager;
    // the tests declare it first.
    return [this](const Context&,
                  const DataSourceInstanceSettings& s) -> Result<std::shared_ptr<Instance>> {
      ++calls;
      if (s.JSONData == "bad") return Fail("queueName param should config in datasource");
      return std::make_shared<FakeInstance>(s.JSONData);
    };
  }
};

std::string SettingsOf(const Result<std::shared_ptr<Instance>>& got) {
  // The cast is unchecked: pass a successful result whose instance came from one of these
  // factories.
  return static_cast<FakeInstance&>(**got).settings;
}

TEST(InstanceManagerTest, KeepsOneInstancePerDataSourceUntilItsSettingsChange) {
  CountingFactory factory;
  InstanceManager manager(factory.Get());
  const Context ctx = Context::Background();

  auto first = manager.Get(ctx, ForDataSource("a", "one"));
  // Uid and update time match the first request, so the new text never reaches the factory.
  auto again = manager.Get(ctx, ForDataSource("a", "ignored while unchanged"));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(factory.calls, 1);

  auto other = manager.Get(ctx, ForDataSource("b", "two"));
  EXPECT_EQ(SettingsOf(other), "two");

  auto updated = manager.Get(ctx, ForDataSource("a", "three", /*updated_ms=*/2));
  EXPECT_EQ(SettingsOf(updated), "three");

  PluginContext reconfigured = ForDataSource("a", "four", 2);
  // The update time stays 2, as in the request before, so the host configuration alone forces the
  // new instance.
  reconfigured.GrafanaConfig["GF_SQL_ROW_LIMIT"] = "10";
  EXPECT_EQ(SettingsOf(manager.Get(ctx, reconfigured)), "four");
  // The four calls made "one", "two", "three" and "four"; the repeated request added none.
  EXPECT_EQ(factory.calls, 4);

  // The same uid in another organisation is another data source.
  PluginContext other_org = ForDataSource("a", "five", 2);
  other_org.OrgID = 2;
  EXPECT_EQ(SettingsOf(manager.Get(ctx, other_org)), "five");
}

TEST(InstanceManagerTest, FailedCreationIsNotKeptAndIsMarkedDownstream) {
  CountingFactory factory;
  InstanceManager manager(factory.Get());
  const Context ctx = Context::Background();

  // The second round sends an identical request and must reach the factory again.
  for (int i = 0; i < 2; ++i) {
    auto failed = manager.Get(ctx, ForDataSource("a", "bad"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "queueName param should config in datasource");
    EXPECT_EQ(ErrorSourceOf(failed.error()), ErrorSource::Downstream);
  }
  EXPECT_EQ(factory.calls, 2);
  // Fixed settings under the same update time are picked up: nothing failed was cached.
  EXPECT_EQ(SettingsOf(manager.Get(ctx, ForDataSource("a", "good"))), "good");

  // No settings are filled in here, so Get refuses before it builds a key, and blames the plug-in
  // rather than the remote side.
  PluginContext none;
  auto missing = manager.Get(ctx, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorSourceOf(missing.error()), ErrorSource::Plugin);
}

TEST(InstanceManagerTest, CreationIsSerialisedPerDataSourceOnly) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release_a = false;
  std::atomic<int> calls_a = 0;
  InstanceManager manager(
      [&](const Context&,
          const DataSourceInstanceSettings& s) -> Result<std::shared_ptr<Instance>> {
        if (s.UID == "a") {
          std::unique_lock lock(mutex);
          ++calls_a;
          cv.notify_all();
          // Waiting releases the mutex, which lets the test take it to read calls_a and set
          // release_a. The 30 s bound keeps a failed test from hanging for good.
          cv.wait_for(lock, 30s, [&] { return release_a; });
        }
        return std::make_shared<FakeInstance>(s.UID);
      });
  const Context ctx = Context::Background();

  // Four requests for "a" wait on one slow creation ...
  std::vector<std::future<Result<std::shared_ptr<Instance>>>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return manager.Get(ctx, ForDataSource("a", "")); }));
  }
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a factory that notified before this wait began. From here on, one
    // creation for "a" is known to be in progress.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return calls_a > 0; }));
  }
  // ... while "b" is made at once.
  EXPECT_EQ(SettingsOf(manager.Get(ctx, ForDataSource("b", ""))), "b");

  {
    std::lock_guard lock(mutex);
    release_a = true;
  }
  cv.notify_all();
  std::shared_ptr<Instance> first;
  for (auto& f : waiting) {
    auto got = f.get();
    ASSERT_TRUE(got.has_value());
    if (!first) first = *got;
    EXPECT_EQ(*got, first);
  }
  // One request ran the factory; the other three found the slot filled once they held its lock.
  EXPECT_EQ(calls_a, 1);
}

}  // namespace
}  // namespace quelt::platform::plugin
