// Jobs that run on their own: what a driver offers for Grafana's async query flow, where a query
// is started and answered at once and later requests ask how its job is doing and read its result
// once it has finished. A query that waits for its answer goes through the same steps, polling on
// the driver's schedule, so the framework knows every job it ran.
#pragma once

#include <any>
#include <chrono>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "platform/sql/db.h"

namespace quelt::platform::sqlds {

struct JobStatus {
  enum class State { Running, Finished, Failed };
  State Status = State::Running;
  // The job's id, as StartQuery gave it.
  std::string JobId;
  // Why the job failed, as the service says; empty otherwise.
  std::string Message;
  // The driver's own record of the status, handed back to GetRows.
  std::any Detail;
};

class AsyncDB {
 public:
  virtual ~AsyncDB() = default;
  // Submits `sql` and answers the job's id without waiting for it; fails with the text a
  // synchronous query of the same SQL would fail with.
  virtual Result<std::string> StartQuery(const Context& context, const std::string& sql) = 0;
  // One question to the service about the job.
  virtual Result<JobStatus> QueryStatus(const Context& context, const std::string& job_id) = 0;
  // The result of a job whose status said Finished; a finished job's result may be read again.
  virtual Result<sql::Rows> GetRows(const Context& context, const JobStatus& finished) = 0;
  // How long a query that waits for its job pauses before its next status call, after `polls`
  // earlier ones.
  virtual std::chrono::milliseconds PauseBeforePoll(int polls) const = 0;
};

}  // namespace quelt::platform::sqlds
