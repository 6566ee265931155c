#include "platform/plugin/task_pool.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace quelt::platform::plugin {
namespace {

using namespace std::chrono_literals;

// Counts the tasks running at once and their peak.
struct Gauge {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  int finished = 0;

  void Enter() {
    std::lock_guard lock(mutex);
    peak = std::max(peak, ++running);
    changed.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mutex);
    --running;
    ++finished;
  }
};

TEST(TaskPoolTest, QueuedTasksAllRunWithAtMostTheLimitAtOnce) {
  constexpr int kTasks = 1100;
  TaskPool pool;
  ASSERT_EQ(pool.Limit(), 1024u);
  Gauge gauge;
  bool full = false;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back([&] {
      gauge.Enter();
      std::unique_lock lock(gauge.mutex);
      // Every task holds its place until the pool is full once, so the peak shows the bound
      // (the wait ends anyway, should the pool never fill).
      if (gauge.running == static_cast<int>(pool.Limit())) {
        full = true;
        gauge.changed.notify_all();
      }
      gauge.changed.wait_for(lock, 60s, [&] { return full; });
      lock.unlock();
      gauge.Leave();
    });
  }
  const std::vector<Result<void>> ran = pool.RunAll(std::move(tasks));
  ASSERT_EQ(ran.size(), static_cast<size_t>(kTasks));
  for (const Result<void>& result : ran) EXPECT_TRUE(result.has_value());
  EXPECT_EQ(gauge.finished, kTasks);
  EXPECT_EQ(gauge.peak, 1024);
  EXPECT_TRUE(full);
}

TEST(TaskPoolTest, CallersShareTheBound) {
  TaskPool pool(3);
  Gauge gauge;
  std::atomic<int> ok = 0;
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      std::vector<std::function<void()>> tasks(5, [&] {
        gauge.Enter();
        std::this_thread::yield();
        gauge.Leave();
      });
      for (const auto& result : pool.RunAll(std::move(tasks))) ok += result.has_value();
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok, 30);
  EXPECT_EQ(gauge.finished, 30);
  EXPECT_LE(gauge.peak, 3);
}

TEST(TaskPoolTest, AThreadThatCannotStartFailsOnlyItsTask) {
  std::atomic<int> starts = 0;
  // Every third thread cannot be made, as when the process is out of threads or memory.
  TaskPool pool(2, [&](std::function<void()> body) {
    if (++starts % 3 == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    TaskPool::StartDetachedThread(std::move(body));
  });
  std::vector<std::atomic<bool>> ran_task(9);
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 9; ++i) tasks.push_back([&, i] { ran_task[i] = true; });
  const std::vector<Result<void>> ran = pool.RunAll(std::move(tasks));
  for (int i = 0; i < 9; ++i) {
    if (i % 3 == 2) {
      ASSERT_FALSE(ran[i].has_value()) << i;
      EXPECT_EQ(ran[i].error().message(),
                "not run: could not start a thread: Resource temporarily unavailable");
      EXPECT_FALSE(ran_task[i]) << i;
    } else {
      EXPECT_TRUE(ran[i].has_value()) << i;
      EXPECT_TRUE(ran_task[i]) << i;
    }
  }
  // The places of the failed starts were given back: the pool still runs two at once.
  Gauge gauge;
  bool both = false;
  starts = 0;
  std::vector<std::function<void()>> pair(2, [&] {
    gauge.Enter();
    std::unique_lock lock(gauge.mutex);
    if (gauge.running == 2) {
      both = true;
      gauge.changed.notify_all();
    }
    gauge.changed.wait_for(lock, 60s, [&] { return both; });
  });
  for (const auto& result : pool.RunAll(std::move(pair))) EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(both);
}

TEST(TaskPoolTest, WhatATaskThrowsBecomesItsError) {
  TaskPool pool;
  const std::vector<Result<void>> ran =
      pool.RunAll({[] { throw std::runtime_error("boom"); }, [] {}, [] { throw 42; }});
  ASSERT_EQ(ran.size(), 3u);
  ASSERT_FALSE(ran[0].has_value());
  EXPECT_EQ(ran[0].error().message(), "internal error: boom");
  EXPECT_TRUE(ran[1].has_value());
  ASSERT_FALSE(ran[2].has_value());
  EXPECT_EQ(ran[2].error().message(), "internal error: unknown exception");

  // A lone task runs on the caller's thread, with the same guard.
  std::thread::id where;
  const auto lone = pool.RunAll({[&] {
    where = std::this_thread::get_id();
    throw std::out_of_range("index 7");
  }});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].error().message(), "internal error: index 7");
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_TRUE(pool.RunAll({}).empty());
}

}  // namespace
}  // namespace quelt::platform::plugin
