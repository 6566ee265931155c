// Jobs in flight, by their SQL text: the first query of a text runs its job; a query of the same
// text that comes while the job runs is told of that job's end instead of starting another, and
// reads the same result. Nobody waits on a thread: the end comes by callback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/timers.h"
#include "platform/sqlds/async_db.h"

namespace quelt::platform::sqlds {

class JobFlights {
 public:
  using Done = std::function<void(Result<JobStatus>)>;
  using Started = std::function<void(const std::string& job_id)>;
  // Runs a job to its end and tells `done`, once; `started` is told the job's id as soon as the
  // service gives it.
  using Runner = std::function<void(const Context& context, Started started, Done done)>;

  explicit JobFlights(plugin::Timers& timers = plugin::Timers::Shared()) : timers_(timers) {}

  // Tells `done` the end of the job of `sql`: run by `run` under `context`, or the one already
  // in flight. A follower stops waiting when its own context ends, with that context's cause. A
  // job whose runner stopped for the end of its own context is not taken over: each of its
  // followers then runs the query again. `done` is called on the thread that ends the job or the
  // context: it should be short.
  void Run(const Context& context, const std::string& sql, Runner run, Done done);

  // The id of the job in flight for `sql`, once the service has given it.
  std::optional<std::string> RunningJob(const std::string& sql);

 private:
  struct Follower;
  struct Flight {
    std::string job_id;
    std::vector<std::shared_ptr<Follower>> followers;
  };
  void Land(const std::string& sql, const std::shared_ptr<Flight>& flight, bool adoptable,
            const Result<JobStatus>& outcome);

  plugin::Timers& timers_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace quelt::platform::sqlds
