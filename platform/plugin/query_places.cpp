#include "platform/plugin/query_places.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quelt::platform::plugin {

struct QueryPlaces::Share {
  size_t running = 0;  // places of the process this request holds or waits for in line_
  // Waiters beyond the request's share, in arrival order.
  std::list<std::shared_ptr<Waiter>> waiting;
};

struct QueryPlaces::Waiter {
  Context context;
  Then then;
  std::shared_ptr<Share> share;
  std::shared_ptr<Wake> wake;
  enum class State { Waiting, Placed, Refused } state = State::Waiting;
  std::optional<Error> refused;
};

QueryPlaces::QueryPlaces(size_t limit, size_t share, Timers& timers)
    : limit_(std::max<size_t>(limit, 1)), share_(std::max<size_t>(share, 1)), timers_(timers) {}

QueryPlaces& QueryPlaces::Shared() {
  static QueryPlaces* const places = new QueryPlaces();
  return *places;
}

std::shared_ptr<QueryPlaces::Share> QueryPlaces::NewShare() { return std::make_shared<Share>(); }

void QueryPlaces::Enter(const std::shared_ptr<Share>& share, const Context& context, Then then) {
  {
    // A free place is taken at once, whatever the context: only waiting watches it.
    std::unique_lock lock(mutex_);
    if (share->waiting.empty() && share->running < share_ && line_.empty() && running_ < limit_) {
      ++share->running;
      ++running_;
      lock.unlock();
      then(std::nullopt);
      return;
    }
  }
  auto waiter = std::make_shared<Waiter>(Waiter{context, std::move(then), share, nullptr});
  // Armed first: a context that has ended already refuses the waiter at once, before it waits.
  waiter->wake = Wake::Arm(timers_, context, std::nullopt, [this, weak = std::weak_ptr(waiter)] {
    if (auto w = weak.lock()) Refuse(w);
  });
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mutex_);
    if (waiter->state != Waiter::State::Waiting) return;
    share->waiting.push_back(waiter);
    Admit(*share, ready);
  }
  Deliver(ready);
}

void QueryPlaces::Leave(const std::shared_ptr<Share>& share) {
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mutex_);
    --running_;
    --share->running;
    Admit(*share, ready);
  }
  Deliver(ready);
}

void QueryPlaces::Admit(Share& share, std::vector<std::shared_ptr<Waiter>>& ready) {
  // The request's next waiters join the process's line while its share allows (the share counts
  // those in line and those placed); the process places from the front of that line.
  while (share.running < share_ && !share.waiting.empty()) {
    line_.push_back(std::move(share.waiting.front()));
    share.waiting.pop_front();
    ++share.running;
  }
  while (running_ < limit_ && !line_.empty()) {
    auto next = std::move(line_.front());
    line_.pop_front();
    ++running_;
    next->state = Waiter::State::Placed;
    ready.push_back(std::move(next));
  }
}

void QueryPlaces::Refuse(const std::shared_ptr<Waiter>& waiter) {
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mutex_);
    if (waiter->state != Waiter::State::Waiting) return;
    waiter->state = Waiter::State::Refused;
    Share& share = *waiter->share;
    if (auto found = std::ranges::find(share.waiting, waiter); found != share.waiting.end()) {
      share.waiting.erase(found);
    } else if (auto queued = std::ranges::find(line_, waiter); queued != line_.end()) {
      // It had its share's place: the next of its request may take it.
      line_.erase(queued);
      --share.running;
      Admit(share, ready);
    }
  }
  waiter->refused = Error(waiter->context.Err().value_or(std::string(kContextCanceled)), NotRun{});
  ready.push_back(waiter);
  Deliver(ready);
}

void QueryPlaces::Deliver(std::vector<std::shared_ptr<Waiter>>& ready) {
  for (auto& waiter : ready) {
    // Its wake is no longer wanted; firing it now finds the waiter placed and does nothing.
    if (waiter->state == Waiter::State::Placed) waiter->wake->Fire();
    Then then = std::move(waiter->then);
    if (then) then(waiter->refused);
  }
}

}  // namespace quelt::platform::plugin
