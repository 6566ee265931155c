// The wire records of the SQL service's two job operations. Optional fields are absent rather
// than empty: an absent field is left out of a request body and stays absent in a response whose
// member is missing or null. Request body members are written in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud-sdk/core/hc_http_client.h"
#include "cloud-sdk/core/response.h"
#include "common/result.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

namespace core = ::quelt::cloud_sdk::core;

struct Tag {
  std::string Key;    // "key"
  std::string Value;  // "value"
  bool operator==(const Tag&) const = default;
};

// An enumeration value: a plain JSON string on the wire. Values read from an answer keep the raw
// member text (quotes stripped, escapes not decoded), so an unexpected value is still seen as is.
class CreateSqlJobRequestBodyEngineType {
 public:
  explicit CreateSqlJobRequestBodyEngineType(std::string value) : value_(std::move(value)) {}
  static CreateSqlJobRequestBodyEngineType Spark() {
    return CreateSqlJobRequestBodyEngineType("spark");
  }
  static CreateSqlJobRequestBodyEngineType KavrinEngine() {
    return CreateSqlJobRequestBodyEngineType("kavrinEngine");
  }
  const std::string& Value() const { return value_; }
  bool operator==(const CreateSqlJobRequestBodyEngineType&) const = default;

 private:
  std::string value_;
};

class CreateSqlJobResponseJobType {
 public:
  explicit CreateSqlJobResponseJobType(std::string value) : value_(std::move(value)) {}
  const std::string& Value() const { return value_; }
  bool operator==(const CreateSqlJobResponseJobType&) const = default;

 private:
  std::string value_;
};

class ShowSqlJobStatusResponseStatus {
 public:
  explicit ShowSqlJobStatusResponseStatus(std::string value) : value_(std::move(value)) {}
  static ShowSqlJobStatusResponseStatus Launching() {
    return ShowSqlJobStatusResponseStatus("LAUNCHING");
  }
  static ShowSqlJobStatusResponseStatus Running() {
    return ShowSqlJobStatusResponseStatus("RUNNING");
  }
  static ShowSqlJobStatusResponseStatus Finished() {
    return ShowSqlJobStatusResponseStatus("FINISHED");
  }
  static ShowSqlJobStatusResponseStatus Failed() {
    return ShowSqlJobStatusResponseStatus("FAILED");
  }
  static ShowSqlJobStatusResponseStatus Cancelled() {
    return ShowSqlJobStatusResponseStatus("CANCELLED");
  }
  const std::string& Value() const { return value_; }
  bool operator==(const ShowSqlJobStatusResponseStatus&) const = default;

 private:
  std::string value_;
};

// The JSON object sent as the body of CreateSqlJob.
struct CreateSqlJobRequestBody {
  std::string Sql;                                              // "sql", always sent
  std::optional<CreateSqlJobRequestBodyEngineType> EngineType;  // "engine_type"
  std::optional<std::string> CurrentCatalog;                    // "current_catalog"
  std::optional<std::string> Currentdb;                         // "currentdb"
  std::optional<std::string> QueueName;                         // "queue_name"
  std::optional<std::vector<std::string>> Conf;                 // "conf"
  std::optional<std::vector<Tag>> Tags;                         // "tags"

  nlohmann::ordered_json ToJson() const;
};

struct CreateSqlJobRequest : core::RequestRecord {
  std::optional<CreateSqlJobRequestBody> Body;  // the whole request body; none when absent

  core::RequestField Field(std::string_view name) const override;
};

struct CreateSqlJobResponse : core::ResponseRecord {
  std::optional<bool> IsSuccess;                       // "is_success"
  std::optional<std::string> Message;                  // "message"
  std::optional<std::string> JobId;                    // "job_id"
  std::optional<CreateSqlJobResponseJobType> JobType;  // "job_type"
  // Free-form members kept as their raw JSON text, every digit of their numbers included.
  std::optional<std::string> Schema;   // "schema", an array
  std::optional<std::string> Rows;     // "rows", an array of arrays
  std::optional<std::string> JobMode;  // "job_mode"
  int HttpStatusCode = 0;              // the answer's status, not from JSON

  Result<void> DecodeJson(std::string_view body) override;
  void SetHttpStatusCode(int status) override { HttpStatusCode = status; }
};

struct ShowSqlJobStatusRequest : core::RequestRecord {
  std::string JobId;  // "job_id", goes into the path

  core::RequestField Field(std::string_view name) const override;
};

struct ShowSqlJobStatusResponse : core::ResponseRecord {
  std::optional<std::string> JobId;                      // "job_id"
  std::optional<std::string> JobType;                    // "job_type"
  std::optional<std::string> QueueName;                  // "queue_name"
  std::optional<std::string> Owner;                      // "owner"
  std::optional<int64_t> StartTime;                      // "start_time"
  std::optional<int64_t> Duration;                       // "duration"
  std::optional<ShowSqlJobStatusResponseStatus> Status;  // "status"
  std::optional<int64_t> InputRowCount;                  // "input_row_count"
  std::optional<int64_t> BadRowCount;                    // "bad_row_count"
  std::optional<int64_t> InputSize;                      // "input_size"
  std::optional<int32_t> ResultCount;                    // "result_count"
  std::optional<std::string> DatabaseName;               // "database_name"
  std::optional<std::string> TableName;                  // "table_name"
  std::optional<std::string> Detail;                     // "detail": the result schema as JSON text
  std::optional<std::string> UserConf;                   // "user_conf"
  std::optional<std::string> ResultPath;                 // "result_path"
  std::optional<std::string> ResultFormat;               // "result_format"
  std::optional<std::string> Statement;                  // "statement"
  std::optional<bool> IsSuccess;                         // "is_success"
  std::optional<std::string> Message;                    // "message"
  std::optional<std::string> JobMode;                    // "job_mode"
  std::optional<std::vector<Tag>> Tags;                  // "tags"
  int HttpStatusCode = 0;                                // the answer's status, not from JSON

  Result<void> DecodeJson(std::string_view body) override;
  void SetHttpStatusCode(int status) override { HttpStatusCode = status; }
};

}  // namespace quelt::cloud_sdk::services::quelt::v1
