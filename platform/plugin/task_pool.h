// Runs tasks on threads of their own with a bound on how many run at once, across every caller
// of one pool; tasks over the bound wait their turn in arrival order. Made for query work, which
// mostly waits (a query polls its remote job for minutes): the bound is large, and no thread is
// kept idle, as each task gets a fresh thread that ends with it.
//
// Usage:
//   std::vector<Result<void>> ran = TaskPool::Shared().RunAll({[&] { a = ...; }, [&] { ... }});
//   if (!ran[1]) ...;  // ran[1].error().message() says why task 1 did not finish
//
// A task that throws, or whose thread cannot be started, fails alone with an error saying so;
// the others run on and nothing ends the process. Safe for concurrent use; a pool must outlive
// the RunAll calls made on it. A task must not itself wait for a RunAll of the same pool: with
// every place taken, it would wait for a place it holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/result.h"

namespace quelt::platform::plugin {

class TaskPool {
 public:
  // Starts `body` on a new thread that nobody joins; throws (std::system_error, as std::thread
  // does) when no thread can be made. Tests pass one that fails on purpose.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // Queries of the process that run at once; enough that a hundred waiting queries of a busy
  // dashboard never wait for each other, few enough that threads cannot run out of bounds.
  static constexpr size_t kQueryLimit = 1024;

  explicit TaskPool(size_t limit = kQueryLimit, ThreadStarter starter = StartDetachedThread);

  // The pool that every query of the process runs in. Never destroyed, as threads of abandoned
  // work may still use it while the process ends.
  static TaskPool& Shared();

  // Runs every task and returns when all have finished: one result per task, in order. A lone
  // task runs on the caller's thread, still counted against the bound.
  std::vector<Result<void>> RunAll(std::vector<std::function<void()>> tasks);

  size_t Limit() const { return limit_; }

  static void StartDetachedThread(std::function<void()> body);

 private:
  struct Batch;

  // Waits until it is this caller's turn and a place is free, then takes the place.
  void Acquire();
  void Release();

  const size_t limit_;
  const ThreadStarter starter_;

  std::mutex mutex_;
  std::condition_variable turn_;
  size_t running_ = 0;
  uint64_t next_ticket_ = 0;  // handed to each waiter as it arrives
  uint64_t serving_ = 0;      // the ticket whose turn it is
};

}  // namespace quelt::platform::plugin
