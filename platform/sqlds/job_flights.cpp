/*
 * Lets queries of equal SQL text share one job. The first caller opens a flight in the map and
 * runs the job under its own context; later callers join that flight as followers, each with a
 * wake on its own context. When the job ends, the flight leaves the map and its followers get the
 * outcome or, if the runner's context had ended, go through Run again. One mutex guards the map
 * and the flights, and it is released before `run` or `done` is called.
 */
#include "platform/sqlds/job_flights.h"

#include <atomic>

namespace quelt::platform::sqlds {

// A query waiting for another's job: told once, by the job's end or by its own context's.
struct JobFlights::Follower {
  Context context;
  Runner run;
  Done done;
  std::shared_ptr<plugin::Wake> wake;
  std::atomic<bool> told{false};
};

void JobFlights::Run(const Context& context, const std::string& sql, Runner run, Done done) {
  std::shared_ptr<Flight> flight;
  std::shared_ptr<Follower> follower;
  {
    std::lock_guard lock(mutex_);
    auto& slot = flights_[sql];
    if (!slot) {
      slot = flight = std::make_shared<Flight>();
    } else {
      follower = std::make_shared<Follower>();
      follower->context = context;
      follower->run = run;
      follower->done = std::move(done);
      slot->followers.push_back(follower);
    }
  }

  if (follower) {
    follower->wake =
        plugin::Wake::Arm(timers_, context, std::nullopt, [weak = std::weak_ptr(follower)] {
          auto f = weak.lock();
          // Whichever of this wake and Land sets `told` first answers the follower; the other
          // backs off.
          if (!f || f->told.exchange(true)) return;
          f->done(Fail(f->context.Err().value_or(std::string(kContextCanceled))));
        });
    return;
  }

  run(
      context,
      [this, flight](const std::string& job_id) {
        std::lock_guard lock(mutex_);
        flight->job_id = job_id;
      },
      [this, context, sql, flight, done = std::move(done)](Result<JobStatus> outcome) {
        // Land must come first, as `done` then takes the outcome by move.
        Land(sql, flight, !context.Err(), outcome);
        done(std::move(outcome));
      });
}

void JobFlights::Land(const std::string& sql, const std::shared_ptr<Flight>& flight, bool adoptable,
                      const Result<JobStatus>& outcome) {
  std::vector<std::shared_ptr<Follower>> followers;
  {
    std::lock_guard lock(mutex_);
    if (auto found = flights_.find(sql); found != flights_.end() && found->second == flight) {
      flights_.erase(found);
    }
    // Taken out under the lock but told after it, since Run locks the same mutex again.
    followers.swap(flight->followers);
  }
  for (const auto& follower : followers) {
    if (follower->told.exchange(true)) continue;
    // Its wake is no longer wanted.
    if (follower->wake) follower->wake->Fire();
    // If an abandoned job had three followers, the first opens a new flight and the next two join
    // it while it lasts.
    if (adoptable) {
      follower->done(outcome);
    } else {
      // The job's runner gave up for its own reasons: this query runs a job of its own.
      Run(follower->context, sql, follower->run, std::move(follower->done));
    }
  }
}

std::optional<std::string> JobFlights::RunningJob(const std::string& sql) {
  std::lock_guard lock(mutex_);
  auto found = flights_.find(sql);
  // An empty id marks a flight whose job has not been named yet.
  if (found == flights_.end() || found->second->job_id.empty()) return std::nullopt;
  return found->second->job_id;
}

}  // namespace quelt::platform::sqlds
