// Values kept until they are `ttl` old, at most `capacity` of them (the oldest goes first). Safe
// to use from many threads.
#pragma once

#include <chrono>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quelt::platform::sqlds {

// Two structures hold each entry: the map finds it by key and the list keeps the order of storing.
// An entry remembers its own place in the list, so removing it needs no search there. Reading an
// entry does not renew it.
template <typename Value>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  ExpiringCache(std::chrono::milliseconds ttl, size_t capacity, Now now = {})
      : ttl_(ttl), capacity_(capacity), now_(now ? std::move(now) : Now(&Clock::now)) {}

  std::optional<Value> Get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // An entry exactly `ttl` old is already too old: with 10 minutes it is served at 9:59 and
    // erased by a read at 10:00.
    if (now_() - found->second.stored >= ttl_) {
      EraseLocked(found);
      return std::nullopt;
    }
    return found->second.value;
  }

  void Put(const std::string& key, Value value) {
    // A zero capacity must leave here, or the eviction loop below would call front() on an empty
    // list.
    if (capacity_ == 0 || ttl_ <= std::chrono::milliseconds(0)) return;
    std::lock_guard lock(mutex_);
    // Removing the old entry first puts a key stored again at the young end and keeps it from
    // evicting another key.
    if (auto found = entries_.find(key); found != entries_.end()) EraseLocked(found);
    while (entries_.size() >= capacity_) EraseLocked(entries_.find(by_age_.front()));
    by_age_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), now_(), std::prev(by_age_.end())});
  }

  void Erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) EraseLocked(found);
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point stored;
    std::list<std::string>::iterator age;
  };
  void EraseLocked(typename std::map<std::string, Entry>::iterator found) {
    // The list goes first, because the iterator it needs lives inside the map entry.
    by_age_.erase(found->second.age);
    entries_.erase(found);
  }

  const std::chrono::milliseconds ttl_;
  const size_t capacity_;
  const Now now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> by_age_;  // oldest first
};

}  // namespace quelt::platform::sqlds
