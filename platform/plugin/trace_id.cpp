/*
 * Turns tracing headers into one form of trace id, 32 lower-case hex digits, or nullopt.
 * TraceIdFromHeaders walks the propagation setting from left to right, fetches the header of each
 * format it knows and hands the value to that format's parser, until one yields an id. The parsers
 * share the digit checks below and keep no state.
 */
#include "platform/plugin/trace_id.h"

#include "common/text.h"

namespace quelt::platform::plugin {

namespace {

bool IsLowerHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool IsAllZero(std::string_view text) {
  return text.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> TraceIdFromTraceparent(std::string_view value) {
  value = TrimSpace(value);
  // version "-" trace-id "-" parent-id "-" flags; later versions may append "-" and more.
  if (value.size() < 55) return std::nullopt;
  // The fixed offsets follow from the field widths: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55. The size
  // check above keeps each substr and index in range.
  const std::string_view version = value.substr(0, 2);
  const std::string_view trace = value.substr(3, 32);
  const std::string_view span = value.substr(36, 16);
  const std::string_view flags = value.substr(53, 2);
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  if (!IsLowerHex(version) || version == "ff" || !IsLowerHex(trace) || !IsLowerHex(span) ||
      !IsLowerHex(flags)) {
    return std::nullopt;
  }
  // Version 00 must end at 55 characters; version 01 may also go on, but only with a '-' right
  // after the flags.
  if (version == "00" ? value.size() != 55 : (value.size() > 55 && value[55] != '-')) {
    return std::nullopt;
  }
  if (IsAllZero(trace) || IsAllZero(span)) return std::nullopt;
  return std::string(trace);
}

std::optional<std::string> TraceIdFromUberTraceId(std::string_view value) {
  std::string text(TrimSpace(value));
  // Each pass shortens the text by two characters, so the loop ends.
  for (size_t at; (at = text.find("%3A")) != std::string::npos ||
                  (at = text.find("%3a")) != std::string::npos;) {
    text.replace(at, 3, ":");
  }
  const size_t colon = text.find(':');
  // More than 32 digits would make the padding length at the end wrap around.
  if (colon == std::string::npos || colon == 0 || colon > 32) return std::nullopt;
  // Three more parts must follow: span, parent and flags.
  size_t parts = 1;
  for (char c : text) parts += c == ':';
  if (parts != 4) return std::nullopt;
  std::string trace = text.substr(0, colon);
  for (char& c : trace) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!IsLowerHex(trace) || IsAllZero(trace)) return std::nullopt;
  return std::string(32 - trace.size(), '0') + trace;
}

std::optional<std::string> TraceIdFromHeaders(
    const std::function<std::optional<std::string>(std::string_view name)>& header,
    std::string_view propagation) {
  // Only a wholly blank setting falls back; "b3" matches no branch below and yields nullopt.
  if (TrimSpace(propagation).empty()) propagation = "w3c";
  while (!propagation.empty()) {
    const size_t comma = propagation.find(',');
    const std::string_view format = TrimSpace(propagation.substr(0, comma));
    propagation = comma == std::string_view::npos ? "" : propagation.substr(comma + 1);
    std::optional<std::string> id;
    if (EqualFold(format, "w3c")) {
      if (auto value = header("traceparent")) id = TraceIdFromTraceparent(*value);
    } else if (EqualFold(format, "jaeger")) {
      if (auto value = header("uber-trace-id")) id = TraceIdFromUberTraceId(*value);
    }
    // A missing or malformed header lets the next listed format try.
    if (id) return id;
  }
  return std::nullopt;
}

}  // namespace quelt::platform::plugin
