// The trace id of a request, from the trace headers the host sends with each call, so that our
// log lines can be found beside the host's own for the same request. Which headers count follows
// the host's propagation setting (GF_INSTANCE_OTLP_PROPAGATION: "w3c", "jaeger" or both, comma
// separated; W3C when unset).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::platform::plugin {

// The 32 lower-case hex digits of a W3C `traceparent` value ("00-<trace>-<span>-<flags>"), or
// nullopt when the value is malformed, of version ff, or names the all-zero trace or span.
std::optional<std::string> TraceIdFromTraceparent(std::string_view value);

// The trace id of a Jaeger `uber-trace-id` value ("<trace>:<span>:<parent>:<flags>", the colons
// possibly escaped as %3A), widened to 32 hex digits; nullopt when malformed or zero.
std::optional<std::string> TraceIdFromUberTraceId(std::string_view value);

// The first trace id found among the propagation formats named by `propagation`, each read
// through `header` (which answers a header's value, or nullopt when absent).
std::optional<std::string> TraceIdFromHeaders(
    const std::function<std::optional<std::string>(std::string_view name)>& header,
    std::string_view propagation);

}  // namespace quelt::platform::plugin
