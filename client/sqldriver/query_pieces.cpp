/*
 * Cuts SQL text into alternating text and slot pieces, and joins them again once the slots are
 * filled.
 */
#include "client/sqldriver/query_pieces.h"

namespace quelt::client::sqldriver {

std::vector<std::string> CutAtPlaceholders(std::string_view sql,
                                           const std::vector<Placeholder>& placeholders) {
  std::vector<std::string> pieces;
  pieces.reserve(2 * placeholders.size() + 1);
  size_t from = 0;
  for (const Placeholder& placeholder : placeholders) {
    pieces.emplace_back(sql.substr(from, placeholder.begin - from));
    pieces.emplace_back();
    from = placeholder.end;
  }
  if (from < sql.size()) pieces.emplace_back(sql.substr(from));
  return pieces;
}

std::string JoinPieces(const std::vector<std::string>& pieces) {
  size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  std::string joined;
  // The size is summed first so that appending needs no reallocation.
  joined.reserve(size);
  for (const auto& piece : pieces) joined += piece;
  return joined;
}

}  // namespace quelt::client::sqldriver
