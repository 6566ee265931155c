// Jobs that run on their own: what a driver offers for Grafana's async query flow. A query is
// started and answered at once; later requests ask how its job is doing, and read its result
// once it has finished.
#pragma once

#include <any>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "platform/sql/db.h"

namespace quelt::platform::sqlds {

struct JobStatus {
  enum class State { Running, Finished, Failed };
  State Status = State::Running;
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
  // The result of a job whose status said Finished.
  virtual Result<sql::Rows> GetRows(const Context& context, const JobStatus& finished) = 0;
};

}  // namespace quelt::platform::sqlds
