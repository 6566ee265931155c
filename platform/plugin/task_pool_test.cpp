#include "platform/plugin/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
  TaskPool pool(TaskPool::kQueryLimit, /*share=*/TaskPool::kQueryLimit);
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

// Tasks that hold their place until `release` is set.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;

  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait_for(lock, 60s, [&] { return open; });
      --inside;
    };
  }
  void WaitInside(int n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// One request of many slow tasks holds its share and no more: another caller's task runs at once.
TEST(TaskPoolTest, ARequestHoldsItsShareAndLeavesTheRestToOthers) {
  TaskPool pool(8, /*share=*/3);
  Gate gate;
  std::vector<std::function<void()>> many;
  for (int i = 0; i < 20; ++i) many.push_back(gate.Task());
  std::thread big([&] {
    for (const auto& result : pool.RunAll(std::move(many))) EXPECT_TRUE(result.has_value());
  });
  gate.WaitInside(3);
  bool ran = false;
  const auto other = pool.RunAll({{Context::Background(), [&] { ran = true; }}});
  EXPECT_TRUE(other[0].has_value());
  EXPECT_TRUE(ran);
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.inside, 3);
  }
  gate.Open();
  big.join();
}

// A task waiting for a place gives up when its context ends, with the context's cause, and holds
// nothing: those behind it in line get the place.
TEST(TaskPoolTest, WaitingEndsWithTheTasksContext) {
  TaskPool pool(1, 1);
  Gate gate;
  std::thread holder([&] { pool.RunAll({gate.Task()}); });
  gate.WaitInside(1);

  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const Context expiring = Context::Background().WithDeadline(Context::Clock::now() + 20ms);
  bool ran = false;
  const auto body = [&] { ran = true; };
  struct Case {
    const char* name;
    std::vector<TaskPool::Task> tasks;
    std::vector<std::string> want;  // the causes; every task gives up
  };
  Case cases[] = {
      {"a lone task, cancelled", {{cancelled, body}}, {"context canceled"}},
      {"a lone task, past its deadline", {{expiring, body}}, {"context deadline exceeded"}},
      {"a request: each task by its own context",
       {{cancelled, body}, {expiring, body}},
       {"context canceled", "context deadline exceeded"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = pool.RunAll(std::move(c.tasks));
    ASSERT_EQ(results.size(), c.want.size());
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error().message(), c.want[i]);
      EXPECT_NE(results[i].error().As<NotRun>(), nullptr);
    }
  }
  EXPECT_FALSE(ran);

  // The line moves on past those who left: a waiter that keeps waiting gets the place.
  std::thread waiter([&] {
    const auto result = pool.RunAll({{Context::Background().WithCancel(), body}});
    EXPECT_TRUE(result[0].has_value());
  });
  gate.Open();
  holder.join();
  waiter.join();
  EXPECT_TRUE(ran);
}

TEST(TaskPoolTest, AThreadThatCannotStartFailsOnlyItsTask) {
  std::atomic<int> starts = 0;
  // Every third thread cannot be made, as when the process is out of threads or memory.
  TaskPool pool(2, 2, [&](std::function<void()> body) {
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
  EXPECT_TRUE(pool.RunAll(std::vector<TaskPool::Task>{}).empty());
}

}  // namespace
}  // namespace quelt::platform::plugin
