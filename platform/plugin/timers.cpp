#include "platform/plugin/timers.h"

#include <system_error>

namespace quelt::platform::plugin {

Timers& Timers::Shared() {
  static ThreadTimers* const timers = new ThreadTimers();
  return *timers;
}

ThreadTimers::~ThreadTimers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Timers::Id ThreadTimers::After(std::chrono::nanoseconds delay, std::function<void()> fire) {
  const auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  due_.emplace(std::pair{when, id}, std::move(fire));
  when_.emplace(id, when);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  changed_.notify_all();
  return id;
}

void ThreadTimers::Cancel(Id id) {
  std::lock_guard lock(mutex_);
  const auto found = when_.find(id);
  if (found == when_.end()) return;
  due_.erase({found->second, id});
  when_.erase(found);
}

void ThreadTimers::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = due_.begin();
    if (next->first.first > Clock::now()) {
      changed_.wait_until(lock, next->first.first);
      continue;
    }
    std::function<void()> fire = std::move(next->second);
    when_.erase(next->first.second);
    due_.erase(next);
    lock.unlock();
    try {
      fire();
    } catch (...) {
      // A callback that throws loses only itself; the other timers still fire.
    }
    fire = nullptr;
    lock.lock();
  }
}

std::shared_ptr<Wake> Wake::Arm(Timers& timers, const Context& context,
                                std::optional<std::chrono::nanoseconds> pause,
                                std::function<void()> wake) {
  auto armed = std::make_shared<Wake>(timers, context, std::move(wake));
  // The nearer of the pause and the context's deadline; a cancel comes through its callback.
  std::optional<std::chrono::nanoseconds> delay = pause;
  if (const auto deadline = context.Deadline()) {
    const auto left = *deadline - Context::Clock::now();
    if (!delay || left < *delay) delay = left;
  }
  if (delay) {
    // Held so that a timer firing at once finds its handle set.
    std::lock_guard lock(armed->mutex_);
    armed->timer_ = timers.After(*delay, [armed] { armed->Fire(); });
  }
  // Called at once, on this thread, when the context is cancelled already. Both callbacks hold
  // the wake, so it lives while armed; firing drops both.
  const uint64_t token = context.OnCancel([armed] { armed->Fire(); });
  {
    std::lock_guard lock(armed->mutex_);
    armed->cancel_token_ = token;
  }
  // Fired meanwhile, before the token was known: the callback is no longer wanted.
  if (armed->fired_) context.StopOnCancel(token);
  return armed;
}

bool Wake::Fire() {
  if (fired_.exchange(true)) return false;
  // Keeps this wake alive while its callback runs, whoever held it.
  const auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (timer_) timers_.Cancel(*timer_);
    context_.StopOnCancel(cancel_token_);
  }
  std::function<void()> wake = std::move(wake_);
  wake();
  return true;
}

}  // namespace quelt::platform::plugin
