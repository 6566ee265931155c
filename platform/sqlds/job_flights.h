// Jobs in flight, by their SQL text: the first query of a text runs its job; a query of the same
// text that comes while the job runs waits for that job's end instead of starting another, and
// reads the same result.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "platform/sqlds/async_db.h"

namespace quelt::platform::sqlds {

class JobFlights {
 public:
  // Runs a job to its end: `started` is told the job's id as soon as the service gives it.
  using Runner = std::function<Result<JobStatus>(
      const Context& context, const std::function<void(const std::string&)>& started)>;

  // The end of the job of `sql`: run by `run` under `context`, or the one already in flight.
  // A follower stops waiting when its own context ends, with that context's cause. A job whose
  // runner stopped for the end of its own context is not taken over: the next waiter runs its own.
  Result<JobStatus> Run(const Context& context, const std::string& sql, const Runner& run);

  // The id of the job in flight for `sql`, once the service has given it.
  std::optional<std::string> RunningJob(const std::string& sql);

 private:
  struct Flight {
    std::mutex mutex;
    std::condition_variable ended;
    std::string job_id;
    std::optional<Result<JobStatus>> outcome;
    bool adoptable = false;
  };

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace quelt::platform::sqlds
