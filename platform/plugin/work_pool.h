// A small, bounded set of threads for the short blocking steps of queries: a submission, a status
// call, reading a finished job's result. Steps wait in one line, in the order they were posted.
// Threads are started as steps come, up to the bound, and end after a while without work, so an
// idle process keeps none.
//
// Usage:
//   WorkPool::Shared().Post([state] { state->Step(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quelt::platform::plugin {

class WorkPool {
 public:
  // Threads of the shared pool: enough to keep many status calls in flight to a remote service,
  // few enough that a thousand waiting queries stay far from any thread limit.
  static constexpr size_t kThreads = 24;

  explicit WorkPool(size_t threads = kThreads,
                    std::chrono::milliseconds idle = std::chrono::seconds(10));
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Waits for the steps posted so far and for its threads to end.
  ~WorkPool();

  // The pool of every query of the process. Never destroyed, as steps of abandoned work may still
  // be posted while the process ends.
  static WorkPool& Shared();

  // Runs `step` on a thread of the pool. What it throws is dropped: a step must report its own
  // failures. When no thread runs and none can be started, the step runs on the caller's thread.
  void Post(std::function<void()> step);

  size_t Threads() const;

 private:
  void Run();

  const size_t limit_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> steps_;
  size_t threads_ = 0;
  size_t idle_threads_ = 0;
  bool stopping_ = false;
};

}  // namespace quelt::platform::plugin
