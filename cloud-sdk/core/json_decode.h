// Decoding of response records from JSON text. A record reads its members by key from the raw
// text of each top-level member, which keeps what a parsed document would lose: the exact text of
// enumeration members and every digit of free-form numbers. Error texts name the member and the
// kinds involved, never the values (answers may carry customer data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quelt::cloud_sdk::core {

// One top-level member: its decoded key and the raw JSON text of its value. The views point into
// the text given to objectMembers and live as long as it does.
struct RawMember {
  std::string key;
  std::string_view raw;
};

// The members of a JSON object in document order, after checking the whole text is valid JSON.
// "null" gives no members; any other non-object fails, naming `record`.
Result<std::vector<RawMember>> objectMembers(std::string_view text, std::string_view record);

// Readers for one member's raw text. A JSON null leaves the field absent (or unchanged).
Result<void> readText(const RawMember& member, std::optional<std::string>& field);
Result<void> readBool(const RawMember& member, std::optional<bool>& field);
Result<void> readInt64(const RawMember& member, std::optional<int64_t>& field);
Result<void> readInt32(const RawMember& member, std::optional<int32_t>& field);
Result<void> readTextList(const RawMember& member, std::optional<std::vector<std::string>>& field);
// An enumeration: the raw text with every '"' stripped from both ends, escapes left as they are.
Result<void> readEnumText(const RawMember& member, std::optional<std::string>& field);
// A free-form JSON array kept as its raw text; `nested` also requires every element to be one.
Result<void> readRawArray(const RawMember& member, std::optional<std::string>& field,
                          bool nested = false);

}  // namespace quelt::cloud_sdk::core
