// A Quelt data source's jobs for Grafana's async query flow: submitted without waiting, asked
// about with one status call, read from storage once finished, by the same job client and result
// reader as queries that wait.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // Every second for the first 61 polls, then every 3 seconds.
  std::chrono::milliseconds PauseBeforePoll(int polls) const override;

 private:
  // The job client, made on first use (it may look the project up) and kept.
  Result<std::shared_ptr<const client::quelt::Quelt>> Client();

  struct Submitted {
    std::string sql;
    std::chrono::steady_clock::time_point at;
  };
  // The jobs this data source submitted and has not yet seen end: their SQL for the log line of
  // a failure and their start for the duration metric. Bounded: jobs nobody asks about again
  // (their query cancelled) leave room for newer ones.
  void Remember(const std::string& job_id, const std::string& sql);
  std::optional<Submitted> TakeSubmitted(const std::string& job_id);

  const std::shared_ptr<const client::quelt::Config> config_;
  std::mutex mutex_;
  std::shared_ptr<const client::quelt::Quelt> quelt_;
  std::map<std::string, Submitted> submitted_;
  std::deque<std::string> submitted_order_;
};

}  // namespace quelt::pkg::quelt
