// Places for the queries that run at once: a bound for the whole process and a smaller one for
// each request, so that a request of a thousand queries cannot take every place and another data
// source's query still finds one. A query holds its place from its start to its answer, while
// its job waits too, but no thread: places are handed out by callback. Waiters are served in
// arrival order.
//
// Usage:
//   auto share = places.NewShare();             // one per request
//   places.Enter(share, query_context, [](std::optional<Error> refused) {
//     if (refused) ...;                         // the context ended while waiting: holds nothing
//     else { ...; places.Leave(share); }        // ran, then gives the place back
//   });
//
// A waiter watches its context: once that ends (a cancel, a deadline), it is called with the
// context's cause, carrying a NotRun detail, and takes no place. Callbacks run on the thread
// that frees or refuses the place (a query ending, the timers' thread, a canceller) with no lock
// held: they should hand real work to a WorkPool.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/timers.h"

namespace quelt::platform::plugin {

// The detail of a query's failure when its context ended before it found a place.
struct NotRun {};

class QueryPlaces {
 public:
  using Then = std::function<void(std::optional<Error> refused)>;

  // Queries of the process that run at once: many waiting queries cost a timer each, so the
  // bound is about the remote service and memory, not threads.
  static constexpr size_t kQueryLimit = 1024;
  // Queries of one request that run at once: a dashboard's panels, with room to spare.
  static constexpr size_t kRequestShare = 32;

  explicit QueryPlaces(size_t limit = kQueryLimit, size_t share = kRequestShare,
                       Timers& timers = Timers::Shared());

  // The places of every query of the process. Never destroyed, as abandoned work may still give
  // a place back while the process ends.
  static QueryPlaces& Shared();

  struct Share;
  std::shared_ptr<Share> NewShare();

  void Enter(const std::shared_ptr<Share>& share, const Context& context, Then then);
  void Leave(const std::shared_ptr<Share>& share);

  size_t Limit() const { return limit_; }
  size_t PerRequest() const { return share_; }

 private:
  struct Waiter;
  // Moves waiters whose turn has come into `ready`, after a change in `share`; called with the
  // lock held.
  void Admit(Share& share, std::vector<std::shared_ptr<Waiter>>& ready);
  void Refuse(const std::shared_ptr<Waiter>& waiter);
  static void Deliver(std::vector<std::shared_ptr<Waiter>>& ready);

  const size_t limit_;
  const size_t share_;
  Timers& timers_;

  std::mutex mutex_;
  size_t running_ = 0;
  // Waiters within their request's share, waiting for a place of the process, in arrival order.
  std::list<std::shared_ptr<Waiter>> line_;
};

}  // namespace quelt::platform::plugin
