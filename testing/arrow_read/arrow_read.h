// Reads back an Arrow IPC file as MarshalArrow writes it (one schema, one record batch), for tests
// and the fuzzer: the host has a reader of its own, this one checks our files against the format
// and our frames against what the files hold.
//
// Usage:
//   Result<ArrowContents> contents = ReadArrow(*MarshalArrow(frame));
//
// Checked on the way: the magic at both ends, the footer and message flatbuffers, the
// continuation markers and the end-of-stream marker, every block, message and buffer on an
// 8-byte boundary and inside its body, one field node per field with the batch's row count, the
// buffer count and sizes of each field type (validity bitmap absent or covering every row, with
// its zero bits matching the null count), and offsets that start at 0, never decrease and stay
// inside the text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/frames/frame.h"

namespace quelt::platform::frames {

struct ArrowContents {
  // Name and RefID from the schema metadata; each field's name, type, nullability and values
  // (labels and config stay in field_metadata).
  Frame frame;
  std::map<std::string, std::string> schema_metadata;
  std::vector<std::map<std::string, std::string>> field_metadata;
};

// Fails with a text naming the first check that does not hold.
Result<ArrowContents> ReadArrow(std::string_view file);

}  // namespace quelt::platform::frames
