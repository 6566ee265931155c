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

// A task whose context ended while it waited for a place.
Result<void> NotRunFailure(const Context& context) {
  return Fail(Error(context.Err().value_or(std::string(kContextCanceled)), NotRun{}));
}

}  // namespace

// The tasks of one RunAll call: how many run (against the caller's share) and how many have not
// finished. Shared with their threads, so the last of them may finish after the caller returned.
struct TaskPool::Batch {
  std::mutex mutex;
  std::condition_variable changed;
  size_t running = 0;
  size_t pending = 0;
  std::vector<Result<void>> results;

  // Task `i` has ended, or given up, with `result`: its place in the share is free.
  void Finish(size_t i, Result<void> result) {
    std::lock_guard lock(mutex);
    --running;
    --pending;
    results[i] = std::move(result);
    changed.notify_all();
  }
};

TaskPool::TaskPool(size_t limit, size_t share, ThreadStarter starter)
    : limit_(std::max<size_t>(limit, 1)),
      share_(std::max<size_t>(share, 1)),
      starter_(std::move(starter)) {}

TaskPool& TaskPool::Shared() {
  static TaskPool* const pool = new TaskPool();
  return *pool;
}

void TaskPool::StartDetachedThread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

bool TaskPool::Acquire(const Context& context) {
  std::unique_lock lock(mutex_);
  const int me = 0;
  const auto mine = line_.insert(line_.end(), &me);
  const bool placed = WaitWatching(turn_, lock, context, [&] {
    return line_.front() == static_cast<const void*>(&me) && running_ < limit_;
  });
  line_.erase(mine);
  if (placed) ++running_;
  // The next in line may find a free place too, or be first now that this caller has left.
  turn_.notify_all();
  return placed;
}

void TaskPool::Release() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  turn_.notify_all();
}

std::vector<Result<void>> TaskPool::RunAll(std::vector<std::function<void()>> tasks) {
  std::vector<Task> watched;
  watched.reserve(tasks.size());
  for (auto& task : tasks) watched.push_back({Context::Background(), std::move(task)});
  return RunAll(std::move(watched));
}

std::vector<Result<void>> TaskPool::RunAll(std::vector<Task> tasks) {
  if (tasks.size() == 1) {
    if (!Acquire(tasks.front().context)) return {NotRunFailure(tasks.front().context)};
    Result<void> result = RunGuarded(tasks.front().body);
    Release();
    return {std::move(result)};
  }

  auto batch = std::make_shared<Batch>();
  batch->results.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Context& context = tasks[i].context;
    {
      std::unique_lock lock(batch->mutex);
      if (!WaitWatching(batch->changed, lock, context, [&] { return batch->running < share_; })) {
        batch->results[i] = NotRunFailure(context);
        continue;
      }
      ++batch->running;
      ++batch->pending;
    }
    if (!Acquire(context)) {
      batch->Finish(i, NotRunFailure(context));
      continue;
    }
    try {
      starter_([this, batch, i, task = std::move(tasks[i].body)]() mutable {
        Result<void> result = RunGuarded(task);
        // What the task holds goes before its caller may return.
        task = nullptr;
        Release();
        batch->Finish(i, std::move(result));
      });
    } catch (...) {
      // Only this task is lost; the ones after it get their own try.
      Release();
      batch->Finish(i, Fail(StartFailure(std::current_exception())));
    }
  }

  std::unique_lock lock(batch->mutex);
  batch->changed.wait(lock, [&] { return batch->pending == 0; });
  return std::move(batch->results);
}

}  // namespace quelt::platform::plugin
