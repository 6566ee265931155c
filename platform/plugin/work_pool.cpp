/*
 * Runs posted steps on detached threads that share one queue, with the thread counts and the stop
 * flag under the same mutex. Post queues a step, then wakes a waiting thread or starts one while
 * the bound allows. Run takes steps from the front and ends when it has idled too long, or when
 * the pool is stopping and the queue is empty.
 */
#include "platform/plugin/work_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace quelt::platform::plugin {

WorkPool::WorkPool(size_t threads, std::chrono::milliseconds idle)
    : limit_(std::max<size_t>(threads, 1)), idle_(idle) {}

WorkPool::~WorkPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

WorkPool& WorkPool::Shared() {
  static WorkPool* const pool = new WorkPool();
  return *pool;
}

size_t WorkPool::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkPool::Post(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    // A thread that waits takes it; otherwise one more starts while the bound allows.
    if (idle_threads_ >= steps_.size() || threads_ >= limit_) {
      // A notified thread counts as idle until it holds the lock again, hence the comparison with
      // the queue: one sleeper and two queued steps call for another thread.
      work_.notify_one();
      return;
    }
    ++threads_;
  }
  try {
    std::thread([this] { Run(); }).detach();
    return;
  } catch (const std::system_error&) {
  }
  std::function<void()> mine;
  {
    std::lock_guard lock(mutex_);
    --threads_;
    // Another thread will come for the step; with none, this caller runs the oldest itself.
    if (threads_ > 0 || steps_.empty()) return;
    mine = std::move(steps_.front());
    steps_.pop_front();
  }
  try {
    mine();
  } catch (...) {
  }
}

void WorkPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (steps_.empty()) {
      if (stopping_) break;
      ++idle_threads_;
      const bool woken = work_.wait_for(lock, idle_, [&] { return !steps_.empty() || stopping_; });
      --idle_threads_;
      if (!woken) break;
      continue;
    }
    std::function<void()> step = std::move(steps_.front());
    steps_.pop_front();
    lock.unlock();
    try {
      step();
    } catch (...) {
    }
    // Frees the step's captures before locking, since a destructor among them that calls Post
    // would deadlock on mutex_.
    step = nullptr;
    lock.lock();
  }
  --threads_;
  // Notified under the lock, so the destructor can't free gone_ during the call.
  gone_.notify_all();
}

}  // namespace quelt::platform::plugin
