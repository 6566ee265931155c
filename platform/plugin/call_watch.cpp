#include "platform/plugin/call_watch.h"

#include <system_error>

namespace quelt::platform::plugin {

CallWatch::CallWatch(std::chrono::milliseconds interval) : interval_(interval) {}

CallWatch::~CallWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CallWatch::Guard::~Guard() {
  if (watch_) watch_->Forget(id_);
}

CallWatch::Guard CallWatch::Watch(std::function<bool()> cancelled, Context context) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return Guard(nullptr, 0);
    }
  }
  const uint64_t id = next_id_++;
  calls_.emplace(id, Entry{std::move(cancelled), std::move(context)});
  wake_.notify_all();
  return Guard(this, id);
}

void CallWatch::Forget(uint64_t id) {
  std::lock_guard lock(mutex_);
  calls_.erase(id);
}

void CallWatch::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (calls_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      continue;
    }
    wake_.wait_for(lock, interval_, [&] { return stopping_; });
    // Asked under the lock, so a guard that is going waits until its call is no longer asked.
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.cancelled()) {
        it->second.context.Cancel();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace quelt::platform::plugin
