// Ends a request's context when its call is cancelled. The synchronous gRPC server offers no
// callback for a peer's cancel, so one thread asks the calls in flight now and then; it runs only
// while calls are watched. Asking is not free (a system call per call), so each round asks at
// most `per_round` calls, taking them in turn: up to that many calls, each is asked every
// interval; with more, each is asked every interval times calls / per_round, and the cost stays
// bounded however many queries wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/context.h"

namespace quelt::platform::plugin {

class CallWatch {
 public:
  explicit CallWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                     size_t per_round = 50);
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Watches one call while it lives: `cancelled` is asked from the watch's thread, never after
  // the guard has gone.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : watch_(other.watch_), id_(other.id_) { other.watch_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class CallWatch;
    Guard(CallWatch* watch, uint64_t id) : watch_(watch), id_(id) {}
    CallWatch* watch_;
    uint64_t id_;
  };

  // Cancels `context` (with "context canceled") once `cancelled` answers true. Without a thread
  // to watch from (the system refused one), the call goes unwatched.
  Guard Watch(std::function<bool()> cancelled, Context context);

 private:
  struct Entry {
    std::function<bool()> cancelled;
    Context context;
  };
  void Run();
  void Forget(uint64_t id);

  const std::chrono::milliseconds interval_;
  const size_t per_round_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 1;
  uint64_t next_to_ask_ = 0;  // the round after this one starts at the first call from this id
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelt::platform::plugin
