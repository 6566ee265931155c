/*
 * Copies the host's protobuf requests into plain records, and plain responses back into protobuf
 * messages. A request's FromProto converts its plug-in context through the PluginContext overload,
 * which brings in the data source settings when they are present; epoch milliseconds become time
 * points on the way. In the other direction both DataResponse overloads share DataToProto, which
 * encodes frames to Arrow bytes and settles the final error, source and status. No state is kept
 * between calls.
 */
#include "platform/plugin/convert.h"

#include <type_traits>

#include <algorithm>

#include "platform/frames/arrow.h"

namespace quelt::platform::plugin {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The host's times are whole milliseconds, ours nanoseconds in 64 bits: years 1677 to 2262. A
// time beyond that (a dashboard range of ten thousand years) is clamped to the nearest whole
// millisecond we can hold, where scaling it would wrap around.
system_clock::time_point FromEpochMs(int64_t ms) {
  // duration_cast cuts toward zero, so both bounds lie inside what nanoseconds can hold:
  // 9223372036854775807 ns gives 9223372036854 ms. Scaling a clamped value back up therefore
  // cannot overflow.
  constexpr int64_t kMaxMs =
      std::chrono::duration_cast<milliseconds>(system_clock::duration::max()).count();
  constexpr int64_t kMinMs =
      std::chrono::duration_cast<milliseconds>(system_clock::duration::min()).count();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      milliseconds(std::clamp(ms, kMinMs, kMaxMs))));
}

DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& in) {
  DataSourceInstanceSettings out;
  out.ID = in.id();
  out.UID = in.uid();
  out.Name = in.name();
  out.URL = in.url();
  out.User = in.user();
  out.Database = in.database();
  out.BasicAuthEnabled = in.basicauthenabled();
  out.BasicAuthUser = in.basicauthuser();
  out.JSONData = in.jsondata();
  out.DecryptedSecureJSONData.insert(in.decryptedsecurejsondata().begin(),
                                     in.decryptedsecurejsondata().end());
  out.Updated = FromEpochMs(in.lastupdatedms());
  out.APIVersion = in.apiversion();
  return out;
}

}  // namespace

PluginContext FromProto(const pluginv2::PluginContext& in) {
  PluginContext out;
  out.OrgID = in.orgid();
  out.PluginID = in.pluginid();
  out.PluginVersion = in.pluginversion();
  // A protobuf getter on an unset message returns a default instance, so without this test an
  // absent user would arrive as a present one with empty fields.
  if (in.has_user()) {
    out.User = User{in.user().login(), in.user().name(), in.user().email(), in.user().role()};
  }
  if (in.has_datasourceinstancesettings()) {
    out.DataSourceInstanceSettings = FromProto(in.datasourceinstancesettings());
  }
  out.GrafanaConfig.insert(in.grafanaconfig().begin(), in.grafanaconfig().end());
  out.UserAgent = in.useragent();
  out.APIVersion = in.apiversion();
  return out;
}

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& in) {
  QueryDataRequest out;
  out.PluginContext = FromProto(in.plugincontext());
  out.Headers.insert(in.headers().begin(), in.headers().end());
  out.Queries.reserve(in.queries_size());
  for (const pluginv2::DataQuery& q : in.queries()) {
    DataQuery& query = out.Queries.emplace_back();
    query.RefID = q.refid();
    query.QueryType = q.querytype();
    query.MaxDataPoints = q.maxdatapoints();
    query.Interval = milliseconds(q.intervalms());
    // A query sent without a time range reads as 0 for both ends, so both become the epoch.
    query.TimeRange.From = FromEpochMs(q.timerange().fromepochms());
    query.TimeRange.To = FromEpochMs(q.timerange().toepochms());
    query.JSON = q.json();
  }
  return out;
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& in) {
  CheckHealthRequest out;
  out.PluginContext = FromProto(in.plugincontext());
  out.Headers.insert(in.headers().begin(), in.headers().end());
  return out;
}

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& in) {
  CallResourceRequest out;
  out.PluginContext = FromProto(in.plugincontext());
  out.Path = in.path();
  out.Method = in.method();
  out.URL = in.url();
  for (const auto& [name, values] : in.headers()) {
    out.Headers[name].assign(values.values().begin(), values.values().end());
  }
  out.Body = in.body();
  return out;
}

namespace {

// Both forms of ToProto; one whose response it may consume releases each frame as it encodes it.
template <typename SomeResponse>
void DataToProto(SomeResponse& in, pluginv2::DataResponse* out) {
  // Kept as copies until the loop ends, because a frame that fails to encode replaces all three,
  // even an explicit status.
  std::string error = in.Error;
  ErrorSource source = in.ErrorSource;
  int32_t status = in.Status;
  for (auto& frame : in.Frames) {
    Result<std::string> bytes = [&] {
      if constexpr (std::is_const_v<SomeResponse>) {
        return frames::MarshalArrow(frame);
      } else {
        return frames::MarshalArrow(std::move(frame));
      }
    }();
    if (!bytes) {
      // Drops the frames encoded before the failure, so the host gets no partial result with the
      // error.
      out->clear_frames();
      error = bytes.error().message();
      source = ErrorSource::Plugin;
      status = kStatusInternal;
      break;
    }
    out->add_frames(std::move(*bytes));
  }
  // Runs after the loop, when the error text is final: status 0 with no text gives 200, status 0
  // with a text gives 500, and a 504 stays 504.
  if (status == 0) status = error.empty() ? kStatusOK : kStatusInternal;
  out->set_error(error);
  out->set_status(status);
  out->set_errorsource(std::string(ErrorSourceName(source)));
}

}  // namespace

void ToProto(const DataResponse& in, pluginv2::DataResponse* out) { DataToProto(in, out); }

// A named rvalue reference is an lvalue, so SomeResponse is deduced as plain DataResponse and the
// frames are moved out; the overload above deduces const DataResponse and leaves them intact.
void ToProto(DataResponse&& in, pluginv2::DataResponse* out) { DataToProto(in, out); }

void ToProto(const CheckHealthResult& in, pluginv2::CheckHealthResponse* out) {
  switch (in.Status) {
    case HealthStatus::Ok:
      out->set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::Error:
      out->set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    case HealthStatus::Unknown:
      out->set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
  }
  out->set_message(in.Message);
  out->set_jsondetails(in.JSONDetails);
}

void ToProto(const CallResourceResponse& in, pluginv2::CallResourceResponse* out) {
  out->set_code(in.Status);
  for (const auto& [name, values] : in.Headers) {
    // Indexing creates the entry even when the list is empty, so a header without values still
    // reaches the message.
    auto& list = (*out->mutable_headers())[name];
    for (const std::string& value : values) list.add_values(value);
  }
  out->set_body(in.Body);
}

}  // namespace quelt::platform::plugin
