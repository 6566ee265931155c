#include "platform/sqlds/job_flights.h"

#include <chrono>

namespace quelt::platform::sqlds {

namespace {
// How often a waiting query looks at its own context: a cancel wakes it within this.
constexpr std::chrono::milliseconds kContextCheck{50};
}  // namespace

Result<JobStatus> JobFlights::Run(const Context& context, const std::string& sql,
                                  const Runner& run) {
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      std::lock_guard lock(mutex_);
      auto& slot = flights_[sql];
      if (!slot) {
        slot = std::make_shared<Flight>();
        lead = true;
      }
      flight = slot;
    }

    if (lead) {
      Result<JobStatus> outcome = run(context, [&](const std::string& job_id) {
        std::lock_guard lock(flight->mutex);
        flight->job_id = job_id;
      });
      {
        std::lock_guard lock(mutex_);
        if (auto found = flights_.find(sql); found != flights_.end() && found->second == flight) {
          flights_.erase(found);
        }
      }
      {
        std::lock_guard lock(flight->mutex);
        flight->outcome = outcome;
        flight->adoptable = !context.Err();
      }
      flight->ended.notify_all();
      return outcome;
    }

    std::unique_lock lock(flight->mutex);
    while (!flight->outcome) {
      if (auto ended = context.Err()) return Fail(*ended);
      flight->ended.wait_for(lock, kContextCheck);
    }
    if (flight->adoptable) return *flight->outcome;
    // The job's runner gave up for its own reasons: this query runs a job of its own.
  }
}

std::optional<std::string> JobFlights::RunningJob(const std::string& sql) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mutex_);
    auto found = flights_.find(sql);
    if (found == flights_.end()) return std::nullopt;
    flight = found->second;
  }
  std::lock_guard lock(flight->mutex);
  if (flight->job_id.empty() || flight->outcome) return std::nullopt;
  return flight->job_id;
}

}  // namespace quelt::platform::sqlds
