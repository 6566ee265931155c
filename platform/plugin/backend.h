// The requests the host sends a data-source plug-in and the answers it expects, as plain
// records. platform/plugin converts them from and to the wire; plug-in code sees only these.
//
// Usage (inside an Instance, see platform/plugin/instance.h):
//
//   Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) {
//     QueryDataResponse out;
//     for (const DataQuery& q : req.Queries) {
//       DataResponse& r = out.Responses[q.RefID];
//       r.Frames.push_back(...);                                // success, or
//       r = DataResponse::Failure("bad query", ErrorSource::Plugin);
//     }
//     return out;
//   }
//
// Records own their data; nothing points into the wire messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/frames/frame.h"
#include "platform/plugin/instance_settings.h"

namespace quelt::platform::plugin {

// Who caused a failure, as the host counts it: the plug-in itself, or something it depends on
// (the database, the network, the user's settings).
enum class ErrorSource { None, Plugin, Downstream };

// "plugin", "downstream", or "" for None: the wire form.
std::string_view ErrorSourceName(ErrorSource source);

// An error marked with its source; ErrorSourceOf reads the mark back (None when unmarked).
Error PluginError(std::string message);
Error DownstreamError(std::string message);
ErrorSource ErrorSourceOf(const Error& error);

// HTTP-like status codes the host understands in DataResponse::Status.
inline constexpr int32_t kStatusOK = 200;
inline constexpr int32_t kStatusBadRequest = 400;
inline constexpr int32_t kStatusNotFound = 404;
inline constexpr int32_t kStatusInternal = 500;
inline constexpr int32_t kStatusNotImplemented = 501;
inline constexpr int32_t kStatusBadGateway = 502;
inline constexpr int32_t kStatusTimeout = 504;

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

// Who is asking and for which data source.
struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::optional<plugin::User> User;
  // Set for requests aimed at a data source (all of ours).
  std::optional<plugin::DataSourceInstanceSettings> DataSourceInstanceSettings;
  // The host's configuration for the plug-in; an instance is rebuilt when it changes.
  std::map<std::string, std::string> GrafanaConfig;
  std::string UserAgent;
  std::string APIVersion;
};

struct TimeRange {
  std::chrono::system_clock::time_point From;
  std::chrono::system_clock::time_point To;
};

// One query of a request. JSON is the query model as the front end sent it.
struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  std::chrono::milliseconds Interval{0};
  plugin::TimeRange TimeRange;
  std::string JSON;
};

struct QueryDataRequest {
  plugin::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
  std::vector<DataQuery> Queries;
};

// The answer to one query: frames, or an error text with its source, or both.
struct DataResponse {
  frames::Frames Frames;
  // Empty when the query succeeded.
  std::string Error;
  // HTTP-like status; 0 means "not set": the wire then carries 200 without an error and 500
  // with one.
  int32_t Status = 0;
  plugin::ErrorSource ErrorSource = plugin::ErrorSource::None;

  // A failed query: the error's text and the given source (or the error's own mark when the
  // argument is None), no frames.
  static DataResponse Failure(const quelt::Error& error,
                              plugin::ErrorSource source = plugin::ErrorSource::None);
};

// Answers by query RefID.
struct QueryDataResponse {
  std::map<std::string, DataResponse> Responses;
};

struct CheckHealthRequest {
  plugin::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
};

enum class HealthStatus { Unknown = 0, Ok = 1, Error = 2 };

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::Unknown;
  std::string Message;
  // JSON text shown by the host under the message; empty for none.
  std::string JSONDetails;
};

// An HTTP-style request to one of the plug-in's resource paths (Path is relative, without a
// leading slash, as the host sends it).
struct CallResourceRequest {
  plugin::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

struct CallResourceResponse {
  int32_t Status = kStatusOK;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

// A resource answer of plain text, and one of JSON text.
inline CallResourceResponse TextResponse(int32_t status, std::string body) {
  return {.Status = status,
          .Headers = {{"Content-Type", {"text/plain; charset=utf-8"}}},
          .Body = std::move(body)};
}
inline CallResourceResponse JsonResponse(std::string body) {
  return {.Status = kStatusOK,
          .Headers = {{"Content-Type", {"application/json"}}},
          .Body = std::move(body)};
}

}  // namespace quelt::platform::plugin
