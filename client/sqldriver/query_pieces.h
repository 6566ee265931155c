// Cutting SQL text at its placeholders into text pieces and empty slots, and joining them back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/sqldriver/sql_text.h"

namespace quelt::client::sqldriver {

// Text before each placeholder, then an empty slot (slot i at position 2i+1), then the rest of
// the text when not empty. A text without placeholders is one piece (none when empty).
std::vector<std::string> CutAtPlaceholders(std::string_view sql,
                                           const std::vector<Placeholder>& placeholders);

std::string JoinPieces(const std::vector<std::string>& pieces);

}  // namespace quelt::client::sqldriver
