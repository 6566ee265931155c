// A request context: values that travel with one request down to the code that serves it
// (logger arguments, request identity) and whether the request has ended: cancelled by its
// caller or past a deadline. Contexts are immutable handles; WithValue, WithCancel and
// WithDeadline return children that share their parent, and a parent that ends ends its children.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// The cause of an ended context when its caller cancelled it.
inline constexpr std::string_view kContextCanceled = "context canceled";
// The cause when a deadline without a cause of its own passed.
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root context: no values, never ends.
  static Context Background() { return Context(); }

  // A child context carrying `value` under `key`; lookups of other keys go to this context.
  Context WithValue(std::string key, std::any value) const;

  // The value stored under `key` by this context or its nearest ancestor; nullptr when none.
  const std::any* Value(const std::string& key) const;

  // A child context that Cancel ends; it also ends when this one does.
  Context WithCancel() const;

  // A cancellable child that also ends at `deadline`, with `cause` as its reason.
  Context WithDeadline(Clock::time_point deadline,
                       std::string cause = std::string(kContextDeadlineExceeded)) const;

  // Ends this context and every child made from it since its last WithCancel or WithDeadline,
  // with `cause`; the first cause stays. A context without a cancellable ancestor ignores it.
  void Cancel(std::string_view cause = kContextCanceled) const;

  // Why the context has ended (its own or the nearest ended ancestor's cause, or a deadline's),
  // or nullopt while it lives.
  std::optional<std::string> Err() const;
  bool Cancelled() const { return Err().has_value(); }

  // The nearest deadline of this context and its ancestors; nullopt when none has one.
  std::optional<Clock::time_point> Deadline() const;
  // Whether anything can end this context (a cancellable or deadline ancestor): Background and
  // its value children never end, so a waiter need not look at them.
  bool CanEnd() const { return scope_ != nullptr; }

  // Waits for `pause` or until the context ends, whichever comes first; true when the whole
  // pause passed with the context still alive. A cancel wakes the wait at once.
  bool Sleep(std::chrono::nanoseconds pause) const;

  // Calls `ended` once when this context is cancelled (its own cancel or an ancestor's), at
  // once on this thread when it already has been; never for a deadline, which nothing announces
  // (a waiter sets a timer for it). Answers a token for StopOnCancel; 0 when nothing can cancel
  // this context. `ended` runs on the cancelling thread with no lock held, so it must be short.
  uint64_t OnCancel(std::function<void()> ended) const;
  // Forgets the callback of `token` if it has not been called yet.
  void StopOnCancel(uint64_t token) const;

 private:
  struct Node;
  struct Scope;
  std::shared_ptr<const Node> node_;
  std::shared_ptr<Scope> scope_;
};

}  // namespace quelt
