// A request context: values that travel with one request down to the code that serves it
// (logger arguments, request identity) and whether the request was cancelled. Contexts are
// immutable; WithValue returns a new one that shares its parent.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <string>

namespace quelt {

class Context {
 public:
  // The empty root context: no values, never cancelled.
  static Context Background() { return Context(); }

  // A child context carrying `value` under `key`; lookups of other keys go to this context.
  Context WithValue(std::string key, std::any value) const {
    Context child;
    child.node_ = std::make_shared<Node>(Node{std::move(key), std::move(value), node_});
    child.cancelled_ = cancelled_;
    return child;
  }

  // The value stored under `key` by this context or its nearest ancestor; nullptr when none.
  const std::any* Value(const std::string& key) const {
    for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
      if (node->key == key) return &node->value;
    }
    return nullptr;
  }

  // A child context that can be cancelled through the returned flag.
  Context WithCancel() const {
    Context child = *this;
    child.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return child;
  }
  void Cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool Cancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> node_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace quelt
