// A Quelt data source's jobs for Grafana's async query flow: submitted without waiting, asked
// about with one status call, read from storage once finished, by the same job client and result
// reader as queries that wait.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "client/quelt/config.h"
#include "client/quelt/quelt.h"
#include "platform/sqlds/async_db.h"

namespace quelt::pkg::quelt {

class QueltJobs final : public platform::sqlds::AsyncDB {
 public:
  explicit QueltJobs(client::quelt::Config config);

  // Fails with the submission's message, as a query that waits would.
  Result<std::string> StartQuery(const Context& context, const std::string& sql) override;
  // Running until "FINISHED", "FAILED" or "CANCELLED"; a failed status call fails with its
  // message ("get status jobId:<id> sys error:<cause>").
  Result<platform::sqlds::JobStatus> QueryStatus(const Context& context,
                                                 const std::string& job_id) override;
  Result<platform::sql::Rows> GetRows(const Context& context,
                                      const platform::sqlds::JobStatus& finished) override;

 private:
  // The job client, made on first use (it may look the project up) and kept.
  Result<std::shared_ptr<const client::quelt::Quelt>> Client();

  const std::shared_ptr<const client::quelt::Config> config_;
  std::mutex mutex_;
  std::shared_ptr<const client::quelt::Quelt> quelt_;
};

}  // namespace quelt::pkg::quelt
