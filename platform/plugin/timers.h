// Waiting without a thread: timers that call back when their time comes, and wakes that call
// back once, when a pause passes or a query's context ends, whichever comes first. A query that
// waits for a remote job holds a timer between its status calls, not a sleeping thread.
//
// Usage:
//   Wake::Arm(Timers::Shared(), query_context, 3s, [] { pool.Post(next_step); });
//
// Callbacks run on the timers' thread or on the thread that cancels the context, with no lock
// held: they must be short (hand real work to a WorkPool).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/context.h"

namespace quelt::platform::plugin {

class Timers {
 public:
  using Clock = Context::Clock;
  using Id = uint64_t;
  virtual ~Timers() = default;
  // Calls `fire` once `delay` has passed; a delay of zero or less fires as soon as it can.
  virtual Id After(std::chrono::nanoseconds delay, std::function<void()> fire) = 0;
  // Drops a timer that has not fired yet.
  virtual void Cancel(Id id) = 0;
  // The process's timers: one thread for every waiting query. Never destroyed, as work that
  // outlives the server may still set a timer while the process ends.
  static Timers& Shared();
};

// Timers on one thread of their own, started with the first timer.
class ThreadTimers final : public Timers {
 public:
  ThreadTimers() = default;
  ~ThreadTimers() override;
  Id After(std::chrono::nanoseconds delay, std::function<void()> fire) override;
  void Cancel(Id id) override;

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  // By due time, then by id so that equal times keep their order.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_;
  std::map<Id, Clock::time_point> when_;
  Id next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// One callback, called once: when Fire is called, when `pause` passes (never, when nullopt), or
// when the context ends (cancelled, or its deadline passes), whichever comes first. The wake
// stays alive while it is armed, whether or not its caller keeps the handle.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  static std::shared_ptr<Wake> Arm(Timers& timers, const Context& context,
                                   std::optional<std::chrono::nanoseconds> pause,
                                   std::function<void()> wake);
  // Calls the callback now unless it has been called; true when this call did.
  bool Fire();

  explicit Wake(Timers& timers, Context context, std::function<void()> wake)
      : timers_(timers), context_(std::move(context)), wake_(std::move(wake)) {}

 private:
  Timers& timers_;
  const Context context_;
  std::function<void()> wake_;
  std::atomic<bool> fired_{false};
  std::mutex mutex_;  // guards the two handles below while they are set
  std::optional<Timers::Id> timer_;
  uint64_t cancel_token_ = 0;
};

}  // namespace quelt::platform::plugin
