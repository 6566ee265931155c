/*
 * Checks the traceparent and uber-trace-id parsers on literal values, then the choice between them
 * through a map that stands in for the request's headers. The two mapped headers carry different
 * ids, so each result shows which header was read.
 */
#include "platform/plugin/trace_id.h"

#include <map>

#include <gtest/gtest.h>

namespace quelt::platform::plugin {
namespace {

constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";

// The row with a 31-digit trace is 54 characters long and stops at the size check; the one with an
// underscore has the right length and stops at the separator check.
TEST(TraceIdTest, ReadsTheTraceOfAWellFormedTraceparentOnly) {
  const struct {
    const char* value;
    const char* trace;  // nullptr: none
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", kTrace},
      {" 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00 ", kTrace},
      // A later version may carry more after the flags.
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", kTrace},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", nullptr},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", nullptr},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", nullptr},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", nullptr},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", nullptr},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", nullptr},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto id = TraceIdFromTraceparent(c.value);
    if (c.trace) {
      // An empty optional compares unequal to a string, so this also fails when nothing was
      // parsed.
      EXPECT_EQ(id, c.trace) << c.value;
    } else {
      EXPECT_FALSE(id) << c.value;
    }
  }
}

TEST(TraceIdTest, ReadsJaegerIdsWidenedAndTheFormatsTheHostNames) {
  EXPECT_EQ(TraceIdFromUberTraceId("4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1"),
            kTrace);
  // Sixteen upper-case digits with escaped colons come back in lower case behind 16 zeros.
  EXPECT_EQ(TraceIdFromUberTraceId("A3CE929D0E0E4736%3A00f067aa0ba902b7%3A0%3A1"),
            "0000000000000000a3ce929d0e0e4736");
  EXPECT_FALSE(TraceIdFromUberTraceId("0:00f067aa0ba902b7:0:1"));
  EXPECT_FALSE(TraceIdFromUberTraceId("xyz:00f067aa0ba902b7:0:1"));
  // Two parts instead of four.
  EXPECT_FALSE(TraceIdFromUberTraceId("a3ce929d0e0e4736:00f067aa0ba902b7"));

  const std::map<std::string, std::string, std::less<>> headers = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"uber-trace-id", "a3ce929d0e0e4736:00f067aa0ba902b7:0:1"},
  };
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_EQ(TraceIdFromHeaders(header, ""), kTrace);
  EXPECT_EQ(TraceIdFromHeaders(header, "w3c"), kTrace);
  EXPECT_EQ(TraceIdFromHeaders(header, "jaeger"), "0000000000000000a3ce929d0e0e4736");
  // The setting's order decides: jaeger is named first and wins although a traceparent is present.
  // Case and the blank after the comma don't matter.
  EXPECT_EQ(TraceIdFromHeaders(header, "Jaeger, w3c"), "0000000000000000a3ce929d0e0e4736");
  // An unknown format doesn't fall back to W3C.
  EXPECT_FALSE(TraceIdFromHeaders(header, "b3"));
  EXPECT_FALSE(TraceIdFromHeaders([](std::string_view) { return std::nullopt; }, "w3c,jaeger"));
}

}  // namespace
}  // namespace quelt::platform::plugin
