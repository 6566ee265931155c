/*
 * Exercises the conversions on messages built in memory: a request's fields and units, time values
 * at and past the clamping limits, and the status, source and error of data responses, including
 * one with a frame that cannot be encoded. The table-driven tests print the case's input on most
 * checks, so a failing row can be found.
 */
#include "platform/plugin/convert.h"

#include <limits>

#include <gtest/gtest.h>

namespace quelt::platform::plugin {
namespace {

TEST(ConvertTest, RequestFieldsArriveWithTheirUnits) {
  pluginv2::QueryDataRequest in;
  auto* ds = in.mutable_plugincontext()->mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("u");
  ds->set_jsondata(R"({"queue":"q"})");
  (*ds->mutable_decryptedsecurejsondata())["sk"] = "secret";
  // The trailing 123 ms would be lost if the conversion went through whole seconds.
  ds->set_lastupdatedms(1700000000123);
  (*in.mutable_plugincontext()->mutable_grafanaconfig())["k"] = "v";
  auto* q = in.add_queries();
  q->set_refid("A");
  q->set_maxdatapoints(500);
  q->set_intervalms(15000);
  q->mutable_timerange()->set_fromepochms(1000);
  q->mutable_timerange()->set_toepochms(2000);
  q->set_json(R"({"rawSql":"SELECT 1"})");

  const QueryDataRequest out = FromProto(in);
  // Stops the test when the settings are missing, since the next line dereferences the optional.
  ASSERT_TRUE(out.PluginContext.DataSourceInstanceSettings.has_value());
  const auto& settings = *out.PluginContext.DataSourceInstanceSettings;
  EXPECT_EQ(settings.ID, 7);
  EXPECT_EQ(settings.JSONData, R"({"queue":"q"})");
  EXPECT_EQ(settings.DecryptedSecureJSONData.at("sk"), "secret");
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.Updated.time_since_epoch())
          .count(),
      1700000000123);
  EXPECT_EQ(out.PluginContext.GrafanaConfig.at("k"), "v");
  ASSERT_EQ(out.Queries.size(), 1u);
  // 15000 ms is compared as 15 s, so a value taken in the wrong unit fails.
  EXPECT_EQ(out.Queries[0].Interval, std::chrono::seconds(15));
  EXPECT_EQ(out.Queries[0].MaxDataPoints, 500);
  EXPECT_EQ(out.Queries[0].TimeRange.To - out.Queries[0].TimeRange.From, std::chrono::seconds(1));
  EXPECT_EQ(out.Queries[0].JSON, R"({"rawSql":"SELECT 1"})");

  // A request without data source settings stays without them.
  EXPECT_FALSE(FromProto(pluginv2::PluginContext()).DataSourceInstanceSettings.has_value());
}

TEST(ConvertTest, TimeRangesBeyondNanosecondTimeAreClampedNotWrapped) {
  // 2262-04-11T23:47:16.854Z and 1677-09-21T00:12:43.146Z: the last whole milliseconds that
  // 64-bit nanoseconds since the epoch hold.
  constexpr int64_t kLast = 9223372036854;
  // Cutting toward zero makes the limits symmetric in milliseconds, though the nanosecond minimum,
  // -9223372036854775808, lies one further from zero than the maximum.
  constexpr int64_t kFirst = -9223372036854;
  struct Case {
    int64_t in;
    int64_t out;
  };
  const Case cases[] = {
      {0, 0},
      {1700000000123, 1700000000123},
      {kLast, kLast},
      {kFirst, kFirst},
      {kLast + 1, kLast},
      {kFirst - 1, kFirst},
      {253402300799999, kLast},   // 9999-12-31T23:59:59.999Z
      {-62135596800000, kFirst},  // 0001-01-01T00:00:00Z
      {std::numeric_limits<int64_t>::max(), kLast},
      {std::numeric_limits<int64_t>::min(), kFirst},
  };
  for (const Case& c : cases) {
    pluginv2::QueryDataRequest in;
    auto* q = in.add_queries();
    q->mutable_timerange()->set_fromepochms(c.in);
    q->mutable_timerange()->set_toepochms(c.in);
    // The settings' update time is clamped like both ends of the time range, so one value per case
    // checks all three.
    in.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_lastupdatedms(c.in);
    const QueryDataRequest out = FromProto(in);
    // Clamped times are whole milliseconds, so this cast loses nothing.
    const auto ms = [](std::chrono::system_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(ms(out.Queries[0].TimeRange.From), c.out) << c.in;
    EXPECT_EQ(ms(out.Queries[0].TimeRange.To), c.out) << c.in;
    EXPECT_EQ(ms(out.PluginContext.DataSourceInstanceSettings->Updated), c.out) << c.in;
  }
}

TEST(ConvertTest, DataResponseStatusAndErrorSource) {
  struct Case {
    DataResponse in;
    int32_t status;
    std::string source;
  };
  // An unset status becomes 200 when there is no error text, while the explicit 504 must survive
  // beside its error. A response given no source sends an empty one.
  const Case cases[] = {
      {DataResponse{}, 200, ""},
      {DataResponse::Failure(DownstreamError("down")), 500, "downstream"},
      {DataResponse::Failure(Error("bad"), ErrorSource::Plugin), 500, "plugin"},
      {DataResponse{.Error = "slow", .Status = 504}, 504, ""},
  };
  for (const Case& c : cases) {
    pluginv2::DataResponse out;
    ToProto(c.in, &out);
    EXPECT_EQ(out.status(), c.status) << c.in.Error;
    EXPECT_EQ(out.errorsource(), c.source) << c.in.Error;
    EXPECT_EQ(out.error(), c.in.Error);
  }
}

TEST(ConvertTest, AFrameThatCannotBeEncodedFailsTheQueryAsAPluginError) {
  DataResponse in;
  // This frame has no fields and encodes without error, so the check for zero frames also covers
  // the removal of what was added before the failure.
  in.Frames.emplace_back().RefID = "A";
  frames::Frame& broken = in.Frames.emplace_back();
  broken.Name = "B";
  // One row in field a against none in field b makes the lengths differ, which MarshalArrow
  // rejects.
  broken.Fields.emplace_back("a", frames::FieldType::Int8).AppendInt8(1);
  broken.Fields.emplace_back("b", frames::FieldType::Int8);
  pluginv2::DataResponse out;
  ToProto(in, &out);
  EXPECT_EQ(out.frames_size(), 0);
  EXPECT_EQ(out.error(),
            "frame B has fields of different lengths: field 0 has 1 rows but field 1 has 0");
  EXPECT_EQ(out.errorsource(), "plugin");
  EXPECT_EQ(out.status(), 500);
}

}  // namespace
}  // namespace quelt::platform::plugin
