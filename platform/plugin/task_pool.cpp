#include "platform/plugin/task_pool.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace quelt::platform::plugin {

namespace {

// Whatever a task throws becomes its error: one task must never end the process.
Result<void> RunGuarded(std::function<void()>& task) {
  try {
    task();
    return Ok();
  } catch (const std::exception& e) {
    return Fail(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    return Fail("internal error: unknown exception");
  }
}

std::string StartFailure(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return fmt::format("not run: could not start a thread: {}", e.what());
  } catch (...) {
    return "not run: could not start a thread";
  }
}

}  // namespace

// The tasks of one RunAll call still running. Shared with their threads, so the last of them
// may finish after the caller has returned.
struct TaskPool::Batch {
  std::mutex mutex;
  std::condition_variable done;
  size_t pending = 0;
  std::vector<Result<void>> results;
};

TaskPool::TaskPool(size_t limit, ThreadStarter starter)
    : limit_(std::max<size_t>(limit, 1)), starter_(std::move(starter)) {}

TaskPool& TaskPool::Shared() {
  static TaskPool* const pool = new TaskPool();
  return *pool;
}

void TaskPool::StartDetachedThread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

void TaskPool::Acquire() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return ticket == serving_ && running_ < limit_; });
  ++serving_;
  ++running_;
  // The next ticket may find a free place too.
  turn_.notify_all();
}

void TaskPool::Release() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  turn_.notify_all();
}

std::vector<Result<void>> TaskPool::RunAll(std::vector<std::function<void()>> tasks) {
  if (tasks.size() == 1) {
    Acquire();
    Result<void> result = RunGuarded(tasks.front());
    Release();
    return {std::move(result)};
  }

  auto batch = std::make_shared<Batch>();
  batch->results.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    Acquire();
    {
      std::lock_guard lock(batch->mutex);
      ++batch->pending;
    }
    try {
      starter_([this, batch, i, task = std::move(tasks[i])]() mutable {
        Result<void> result = RunGuarded(task);
        // What the task holds goes before its caller may return.
        task = nullptr;
        Release();
        std::lock_guard lock(batch->mutex);
        batch->results[i] = std::move(result);
        if (--batch->pending == 0) batch->done.notify_all();
      });
    } catch (...) {
      // Only this task is lost; the ones after it get their own try.
      Release();
      std::lock_guard lock(batch->mutex);
      --batch->pending;
      batch->results[i] = Fail(StartFailure(std::current_exception()));
    }
  }

  std::unique_lock lock(batch->mutex);
  batch->done.wait(lock, [&] { return batch->pending == 0; });
  return std::move(batch->results);
}

}  // namespace quelt::platform::plugin
