/*
 * Keeps a bounded, ageing table of started queries under random ids. A map from id to entry and a
 * list of ids in order of start change together under one mutex, and each entry holds its own
 * place in the list. Adding prunes first and inserts after; lookups and cancelling go through one
 * helper that checks owner and age and drops an entry found too old.
 */
#include "platform/sqlds/async_queries.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace quelt::platform::sqlds {

namespace {

// Ids nobody can guess, so that one is as good as the query itself only to whoever was sent it.
std::string NewId() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each turn asks only for the rest, behind
    // what is already there.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled < bytes.size()) {
    // Only a kernel without getrandom gets here.
    std::random_device device;
    // Overwrites the whole array, including bytes an earlier turn of the loop had filled.
    for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
  }
  std::string id;
  for (const uint8_t byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

}  // namespace

// An empty `now` falls back to the steady clock; tests pass their own to move time by hand.
AsyncQueries::AsyncQueries(size_t capacity, std::chrono::milliseconds max_age, Now now)
    : capacity_(capacity), max_age_(max_age), now_(now ? std::move(now) : Now(&Clock::now)) {}

AsyncQueries& AsyncQueries::Shared() {
  static AsyncQueries table(kAsyncQueryCapacity, kAsyncQueryMaxAge);
  return table;
}

void AsyncQueries::Prune() {
  const auto now = now_();
  while (!by_age_.empty()) {
    auto oldest = entries_.find(by_age_.front());
    // Start times grow along the list, so the first entry young enough ends the search. The size
    // must be below capacity, not at it, to leave room for the entry Add inserts next: with
    // capacity 3 and 3 entries, one goes.
    if (entries_.size() < capacity_ && now - oldest->second.query.Started < max_age_) break;
    entries_.erase(oldest);
    by_age_.pop_front();
  }
}

std::string AsyncQueries::Add(AsyncQuery query) {
  std::lock_guard lock(mutex_);
  Prune();
  query.Started = now_();
  std::string id = NewId();
  by_age_.push_back(id);
  // List iterators survive changes elsewhere in the list, so this one stays good until its own id
  // is erased.
  entries_.emplace(id, Entry{std::move(query), std::prev(by_age_.end())});
  return id;
}

AsyncQuery* AsyncQueries::Live(const std::string& id, const std::string& data_source) {
  auto found = entries_.find(id);
  // A query of another data source answers just like an unknown id, and is left in place.
  if (found == entries_.end() || found->second.query.DataSource != data_source) return nullptr;
  if (now_() - found->second.query.Started >= max_age_) {
    by_age_.erase(found->second.age);
    entries_.erase(found);
    return nullptr;
  }
  return &found->second.query;
}

std::optional<AsyncQuery> AsyncQueries::Find(const std::string& id,
                                             const std::string& data_source) {
  std::lock_guard lock(mutex_);
  const AsyncQuery* query = Live(id, data_source);
  if (query == nullptr) return std::nullopt;
  return *query;
}

std::optional<std::string> AsyncQueries::RunningJob(const std::string& data_source,
                                                    const std::string& sql) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // Walks the whole table in id order, not by age. Entries past their age are skipped here, not
  // erased.
  for (const auto& [id, entry] : entries_) {
    const AsyncQuery& query = entry.query;
    if (query.DataSource == data_source && query.SQL == sql && !query.Cancelled &&
        now - query.Started < max_age_) {
      return query.JobId;
    }
  }
  return std::nullopt;
}

bool AsyncQueries::Cancel(const std::string& id, const std::string& data_source) {
  std::lock_guard lock(mutex_);
  AsyncQuery* query = Live(id, data_source);
  if (query == nullptr) return false;
  // The entry stays in the table, so Find still returns it, now with Cancelled set.
  query->Cancelled = true;
  return true;
}

void AsyncQueries::Forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  by_age_.erase(found->second.age);
  entries_.erase(found);
}

}  // namespace quelt::platform::sqlds
