/*
 * Polls registered calls from one background thread, started by the first Watch, and cancels the
 * context of a call whose predicate answers true. Watch, Forget and Run share the ordered call map
 * under one mutex; the condition variable wakes an idle thread for a new call or for the stop.
 */
#include "platform/plugin/call_watch.h"

#include <algorithm>
#include <system_error>

namespace quelt::platform::plugin {

CallWatch::CallWatch(std::chrono::milliseconds interval, size_t per_round)
    : interval_(interval), per_round_(per_round) {}

CallWatch::~CallWatch() {
  {
    // Without the lock, Run could test its predicate just before the change and sleep through the
    // notification.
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
    auto it = calls_.lower_bound(next_to_ask_);
    const size_t round = std::min(per_round_, calls_.size());
    for (size_t asked = 0; asked < round && !calls_.empty(); ++asked) {
      if (it == calls_.end()) it = calls_.begin();
      if (it->second.cancelled()) {
        it->second.context.Cancel();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    // With ids 1, 2, 3 and per_round_ 1, this becomes 2, 3, then 0, which starts over at the
    // lowest id.
    next_to_ask_ = it == calls_.end() ? 0 : it->first;
  }
}

}  // namespace quelt::platform::plugin
