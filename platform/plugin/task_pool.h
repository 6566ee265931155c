// Runs tasks on threads of their own with a bound on how many run at once, across every caller
// of one pool, and a smaller bound for each caller (one RunAll, that is one request): a request
// of a thousand queries cannot take every place, so another data source's query still finds one.
// Callers wait for places in arrival order. Made for query work, which mostly waits (a query
// polls its remote job for minutes): the bound is large, and no thread is kept idle, as each
// task gets a fresh thread that ends with it.
//
// Usage:
//   std::vector<Result<void>> ran = TaskPool::Shared().RunAll({{ctx, [&] { a = ...; }}, ...});
//   if (!ran[1]) ...;  // ran[1].error().message() says why task 1 did not finish
//
// A task waiting for a place watches its context: once that ends (a cancel, a deadline), the task
// is not run and fails with the context's cause, carrying a NotRun detail; it held nothing. A
// task that throws, or whose thread cannot be started, fails alone with an error saying so; the
// others run on and nothing ends the process. Safe for concurrent use; a pool must outlive the
// RunAll calls made on it. A task must not itself wait for a RunAll of the same pool: with every
// place taken, it would wait for a place it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace quelt::platform::plugin {

// The detail of a task's failure when its context ended before it found a place.
struct NotRun {};

class TaskPool {
 public:
  // Starts `body` on a new thread that nobody joins; throws (std::system_error, as std::thread
  // does) when no thread can be made. Tests pass one that fails on purpose.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  struct Task {
    Context context;  // waiting for a place ends with it
    std::function<void()> body;
  };

  // Queries of the process that run at once; enough that a hundred waiting queries of a busy
  // dashboard never wait for each other, few enough that threads cannot run out of bounds.
  static constexpr size_t kQueryLimit = 1024;
  // Queries of one request that run at once: a dashboard's panels, with room to spare.
  static constexpr size_t kRequestShare = 32;
  // How often a waiter looks at its context; a deadline is met at the deadline.
  static constexpr std::chrono::milliseconds kContextPoll{50};

  explicit TaskPool(size_t limit = kQueryLimit, size_t share = kRequestShare,
                    ThreadStarter starter = StartDetachedThread);

  // The pool that every query of the process runs in. Never destroyed, as threads of abandoned
  // work may still use it while the process ends.
  static TaskPool& Shared();

  // Runs every task and returns when all have finished or given up waiting: one result per task,
  // in order. A lone task runs on the caller's thread, still counted against the bounds.
  std::vector<Result<void>> RunAll(std::vector<Task> tasks);
  // The same, for tasks whose waiting nothing ends.
  std::vector<Result<void>> RunAll(std::vector<std::function<void()>> tasks);

  size_t Limit() const { return limit_; }
  size_t Share() const { return share_; }

  static void StartDetachedThread(std::function<void()> body);

 private:
  struct Batch;

  // Waits until this caller is first in line and a place is free, then takes the place; false,
  // holding nothing, once `context` has ended.
  bool Acquire(const Context& context);
  void Release();

  const size_t limit_;
  const size_t share_;
  const ThreadStarter starter_;

  std::mutex mutex_;
  std::condition_variable turn_;
  size_t running_ = 0;
  // The callers waiting for a place, in arrival order; each waits for its own entry to come first.
  std::list<const void*> line_;
};

// Waits on `cv` (with `lock` held) until `done` holds or `context` ends, looking at the context
// every TaskPool::kContextPoll and at its deadline; true when `done` holds.
template <typename Done>
bool WaitWatching(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  const Context& context, Done done) {
  while (!done()) {
    if (context.Cancelled()) return false;
    if (!context.CanEnd()) {
      cv.wait(lock);
      continue;
    }
    auto until = Context::Clock::now() + TaskPool::kContextPoll;
    if (const auto deadline = context.Deadline()) until = std::min(until, *deadline);
    cv.wait_until(lock, until);
  }
  return true;
}

}  // namespace quelt::platform::plugin
