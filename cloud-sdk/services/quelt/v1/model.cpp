/*
 * Converts between the service's JSON and the typed job records, in both directions. On the way
 * out, Field hands over a request's body or path value by name, and ToJson builds the body. On the
 * way in, DecodeJson splits the answer into raw members and gives each known key to a reader that
 * fits its field, stopping at the first failure. The readers write straight into the record, so
 * the fields set before a failing member keep their values.
 */
#include "cloud-sdk/services/quelt/v1/model.h"

#include "cloud-sdk/core/json_decode.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

namespace {

// Builds the list in a local vector and moves it into `field` as the last step, so a failure
// halfway leaves `field` as it was. A JSON null also leaves it untouched, while `[]` sets it to an
// empty vector.
Result<void> readTags(const core::RawMember& member, std::optional<std::vector<Tag>>& field) {
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(member.raw);
  } catch (const std::exception&) {
    // The parser reports malformed text by throwing; it is turned into a Result here so that no
    // parse exception leaves the decoder.
    return Fail("cannot decode member \"tags\"");
  }
  if (list.is_null()) return Ok();
  if (!list.is_array()) return Fail("cannot decode member \"tags\": want an array");
  std::vector<Tag> tags;
  for (const auto& element : list) {
    Tag tag;
    if (element.is_object()) {
      for (const auto& [key, value] : element.items()) {
        // A tag's unknown keys and null values are passed over, which leaves the matching string
        // empty: `{"key":"a","value":null}` gives {"a", ""}.
        std::string* target = key == "key" ? &tag.Key : key == "value" ? &tag.Value : nullptr;
        if (target == nullptr || value.is_null()) continue;
        if (!value.is_string()) {
          return Fail("cannot decode member \"tags\": want a string for \"" + key + "\"");
        }
        *target = value.get<std::string>();
      }
    } else if (!element.is_null()) {
      return Fail("cannot decode member \"tags\": want an array of objects");
    }
    // Reached for a null element too, which adds an empty tag, so the vector keeps the length and
    // positions of the array: `[{"key":"a","value":"b"},null]` gives two tags.
    tags.push_back(std::move(tag));
  }
  field = std::move(tags);
  return Ok();
}

// Goes through an optional string because the enum classes have no default value to read into.
// When no text comes back, as for a null member, `field` is not assigned.
template <typename Enum>
Result<void> readEnum(const core::RawMember& member, std::optional<Enum>& field) {
  std::optional<std::string> text;
  if (auto read = core::readEnumText(member, text); !read) return read;
  if (text) field = Enum(std::move(*text));
  return Ok();
}

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order on the wire,
// and the signature covers those bytes.
nlohmann::ordered_json CreateSqlJobRequestBody::ToJson() const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["sql"] = Sql;
  // Tests for presence, not for content: a CurrentCatalog of "" is sent as `"current_catalog":""`,
  // and nullopt leaves the member out.
  if (EngineType) body["engine_type"] = EngineType->Value();
  if (CurrentCatalog) body["current_catalog"] = *CurrentCatalog;
  if (Currentdb) body["currentdb"] = *Currentdb;
  if (QueueName) body["queue_name"] = *QueueName;
  if (Conf) body["conf"] = *Conf;
  if (Tags) {
    // Starting from an explicit array makes an empty Tags come out as `[]`; a default-constructed
    // value would be written as null.
    nlohmann::ordered_json tags = nlohmann::ordered_json::array();
    for (const Tag& tag : *Tags) {
      nlohmann::ordered_json item;
      item["key"] = tag.Key;
      item["value"] = tag.Value;
      tags.push_back(std::move(item));
    }
    body["tags"] = std::move(tags);
  }
  return body;
}

// The JSON is built anew at each call from the current Body. An absent Body gives no value, which
// is sent as zero bytes rather than as `{}`.
core::RequestField CreateSqlJobRequest::Field(std::string_view name) const {
  if (name == "Body") {
    return {true, Body ? std::optional<core::Body>(Body->ToJson()) : std::nullopt};
  }
  return {false, std::nullopt};
}

core::RequestField ShowSqlJobStatusRequest::Field(std::string_view name) const {
  // JobId is passed on raw, even when empty; QueltClient::ShowSqlJobStatus has run
  // CheckPathSegment on it by then.
  if (name == "JobId") return {false, core::Body(JobId)};
  return {false, std::nullopt};
}

// Members are applied in the order they arrive, so of two members with the same key the later one
// overwrites the earlier.
Result<void> CreateSqlJobResponse::DecodeJson(std::string_view body) {
  auto members = core::objectMembers(body, "CreateSqlJobResponse");
  if (!members) return Fail(members.error());
  for (const core::RawMember& member : *members) {
    // Starts as success so that a key matching no branch is skipped, and the service can add
    // members without breaking the decoder.
    Result<void> read = Ok();
    const std::string& key = member.key;
    if (key == "is_success")
      read = core::readBool(member, IsSuccess);
    else if (key == "message")
      read = core::readText(member, Message);
    else if (key == "job_id")
      read = core::readText(member, JobId);
    else if (key == "job_type")
      read = readEnum(member, JobType);
    else if (key == "schema")
      read = core::readRawArray(member, Schema);
    else if (key == "rows")
      read = core::readRawArray(member, Rows, /*nested=*/true);
    else if (key == "job_mode")
      read = core::readText(member, JobMode);
    if (!read) return read;
  }
  return Ok();
}

// Counts and times are read as 64-bit integers except "result_count", which is 32-bit: 2147483647
// is accepted and 2147483648 fails the whole decode. "job_type" is plain decoded text here, while
// CreateSqlJobResponse reads it through readEnum.
Result<void> ShowSqlJobStatusResponse::DecodeJson(std::string_view body) {
  auto members = core::objectMembers(body, "ShowSqlJobStatusResponse");
  if (!members) return Fail(members.error());
  for (const core::RawMember& member : *members) {
    Result<void> read = Ok();
    const std::string& key = member.key;
    if (key == "job_id")
      read = core::readText(member, JobId);
    else if (key == "job_type")
      read = core::readText(member, JobType);
    else if (key == "queue_name")
      read = core::readText(member, QueueName);
    else if (key == "owner")
      read = core::readText(member, Owner);
    else if (key == "start_time")
      read = core::readInt64(member, StartTime);
    else if (key == "duration")
      read = core::readInt64(member, Duration);
    else if (key == "status")
      read = readEnum(member, Status);
    else if (key == "input_row_count")
      read = core::readInt64(member, InputRowCount);
    else if (key == "bad_row_count")
      read = core::readInt64(member, BadRowCount);
    else if (key == "input_size")
      read = core::readInt64(member, InputSize);
    else if (key == "result_count")
      read = core::readInt32(member, ResultCount);
    else if (key == "database_name")
      read = core::readText(member, DatabaseName);
    else if (key == "table_name")
      read = core::readText(member, TableName);
    else if (key == "detail")
      read = core::readText(member, Detail);
    else if (key == "user_conf")
      read = core::readText(member, UserConf);
    else if (key == "result_path")
      read = core::readText(member, ResultPath);
    else if (key == "result_format")
      read = core::readText(member, ResultFormat);
    else if (key == "statement")
      read = core::readText(member, Statement);
    else if (key == "is_success")
      read = core::readBool(member, IsSuccess);
    else if (key == "message")
      read = core::readText(member, Message);
    else if (key == "job_mode")
      read = core::readText(member, JobMode);
    else if (key == "tags")
      read = readTags(member, Tags);
    if (!read) return read;
  }
  return Ok();
}

}  // namespace quelt::cloud_sdk::services::quelt::v1
