// Encoding of a frame as an Arrow IPC file, the form in which the host receives frames.
//
// Usage:
//   Result<std::string> bytes = MarshalArrow(frame);
//
// The file holds the magic, the schema (with the frame's "name", "refId" and, when the frame has
// metadata, "meta" JSON as schema metadata, and each field's "name", "labels" and "config" as
// field metadata), one record batch with every row, and the footer. Field types map to Arrow as
// Int8..Uint64, Float32/64 -> the same Arrow types, String -> Utf8, Bool -> Bool, Time ->
// Timestamp(nanosecond, no time zone), Json -> Binary. Every buffer starts on an 8-byte boundary.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/frames/frame.h"

namespace quelt::platform::frames {

// Fails when the fields' lengths differ (the text of Frame::RowLen).
Result<std::string> MarshalArrow(const Frame& frame);
// The same, consuming the frame: each field's buffers are released as soon as they are copied
// into the encoding, so the frame and its encoding are not both whole in memory at once.
Result<std::string> MarshalArrow(Frame&& frame);

}  // namespace quelt::platform::frames
