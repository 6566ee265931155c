#include "common/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quelt {

struct Context::Node {
  std::string key;
  std::any value;
  std::shared_ptr<const Node> parent;
};

// What can end: a cause set once, an optional deadline, and the children to end with it. Each
// scope has its own condition variable, so a sleeper waits only on the scope it belongs to and a
// parent's end reaches it through the children list.
struct Context::Scope {
  std::shared_ptr<Scope> parent;
  std::optional<Clock::time_point> deadline;
  std::string deadline_cause;

  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::string> cause;
  std::vector<std::weak_ptr<Scope>> children;
  std::map<uint64_t, std::function<void()>> on_cancel;
  uint64_t next_token = 1;

  void End(std::string_view why) {
    std::vector<std::weak_ptr<Scope>> to_end;
    std::map<uint64_t, std::function<void()>> to_call;
    {
      std::lock_guard lock(mutex);
      if (cause) return;
      cause.emplace(why);
      to_end.swap(children);
      to_call.swap(on_cancel);
    }
    ended.notify_all();
    for (auto& [token, call] : to_call) call();
    for (const auto& weak : to_end) {
      if (auto child = weak.lock()) child->End(why);
    }
  }

  std::optional<std::string> OwnErr(Clock::time_point now) {
    {
      std::lock_guard lock(mutex);
      if (cause) return cause;
    }
    if (deadline && now >= *deadline) return deadline_cause;
    return std::nullopt;
  }
};

Context Context::WithValue(std::string key, std::any value) const {
  Context child = *this;
  child.node_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), node_});
  return child;
}

const std::any* Context::Value(const std::string& key) const {
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

Context Context::WithCancel() const {
  Context child = *this;
  child.scope_ = std::make_shared<Scope>();
  child.scope_->parent = scope_;
  if (scope_) {
    std::optional<std::string> already;
    {
      std::lock_guard lock(scope_->mutex);
      if (scope_->cause) {
        already = scope_->cause;
      } else {
        // Children that are gone leave expired entries; drop them so a long-lived parent with
        // many short requests stays small.
        std::erase_if(scope_->children, [](const auto& weak) { return weak.expired(); });
        scope_->children.push_back(child.scope_);
      }
    }
    if (already) child.scope_->End(*already);
  }
  return child;
}

Context Context::WithDeadline(Clock::time_point deadline, std::string cause) const {
  Context child = WithCancel();
  child.scope_->deadline = deadline;
  child.scope_->deadline_cause = std::move(cause);
  return child;
}

void Context::Cancel(std::string_view cause) const {
  if (scope_) scope_->End(cause);
}

std::optional<std::string> Context::Err() const {
  const auto now = Clock::now();
  for (Scope* scope = scope_.get(); scope != nullptr; scope = scope->parent.get()) {
    if (auto err = scope->OwnErr(now)) return err;
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> nearest;
  for (Scope* scope = scope_.get(); scope != nullptr; scope = scope->parent.get()) {
    if (scope->deadline && (!nearest || *scope->deadline < *nearest)) nearest = scope->deadline;
  }
  return nearest;
}

bool Context::Sleep(std::chrono::nanoseconds pause) const {
  const auto now = Clock::now();
  const auto wake = now + pause;
  if (!scope_) {
    std::this_thread::sleep_until(wake);
    return true;
  }
  // The nearest deadline on the way up ends the wait too; a parent's cancel reaches this scope
  // through its children list.
  auto until = wake;
  if (const auto deadline = Deadline()) until = std::min(until, *deadline);
  {
    std::unique_lock lock(scope_->mutex);
    scope_->ended.wait_until(lock, until, [&] { return scope_->cause.has_value(); });
  }
  return !Err() && Clock::now() >= wake;
}

uint64_t Context::OnCancel(std::function<void()> ended) const {
  if (!scope_) return 0;
  {
    std::lock_guard lock(scope_->mutex);
    if (!scope_->cause) {
      const uint64_t token = scope_->next_token++;
      scope_->on_cancel.emplace(token, std::move(ended));
      return token;
    }
  }
  ended();
  return 0;
}

void Context::StopOnCancel(uint64_t token) const {
  if (!scope_ || token == 0) return;
  std::lock_guard lock(scope_->mutex);
  scope_->on_cancel.erase(token);
}

}  // namespace quelt
