// The queries started through the async flow, by the opaque id the front end asks with. The
// table lives as long as the process: a restarted plug-in knows none of the old ids. It holds at
// most kAsyncQueryCapacity queries (the oldest go first) and forgets a query kAsyncQueryMaxAge
// after its start.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quelt::platform::sqlds {

inline constexpr size_t kAsyncQueryCapacity = 10000;
inline constexpr std::chrono::hours kAsyncQueryMaxAge{24};

struct AsyncQuery {
  // Which data source started it: only that one may ask about it or cancel it.
  std::string DataSource;
  std::string JobId;
  // The SQL as sent to the service.
  std::string SQL;
  std::chrono::steady_clock::time_point Started;
  bool Cancelled = false;
};

class AsyncQueries {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  AsyncQueries(size_t capacity, std::chrono::milliseconds max_age, Now now = {});

  // The process's table.
  static AsyncQueries& Shared();

  // Keeps `query` (its start time set now) and answers a new id: 32 random hex digits.
  std::string Add(AsyncQuery query);
  // The query `id` when `data_source` started it and it is not forgotten; nullopt otherwise.
  std::optional<AsyncQuery> Find(const std::string& id, const std::string& data_source);
  // The job of a query of `data_source` with this SQL that is neither cancelled nor forgotten.
  std::optional<std::string> RunningJob(const std::string& data_source, const std::string& sql);
  // Marks the query cancelled; false when Find would not know it.
  bool Cancel(const std::string& id, const std::string& data_source);
  void Forget(const std::string& id);
  // The table's clock, which query ages are measured with.
  Clock::time_point CurrentTime() const { return now_(); }

 private:
  struct Entry {
    AsyncQuery query;
    std::list<std::string>::iterator age;
  };
  // Drops the queries past their age, and the oldest while the table is full. Holds mutex_.
  void Prune();
  // The query `id` of `data_source`, dropped (and null) once past its age. Holds mutex_.
  AsyncQuery* Live(const std::string& id, const std::string& data_source);

  const size_t capacity_;
  const std::chrono::milliseconds max_age_;
  const Now now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> by_age_;  // oldest first
};

}  // namespace quelt::platform::sqlds
