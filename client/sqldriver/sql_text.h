// Finds the placeholders of a SQL text: "?" for positional arguments, "@name" for named ones.
// Placeholders inside quoted text ('...', "...", `...`) and comments (-- to the end of the line,
// /* ... */) are not placeholders: binding there would let a value's text end the literal early
// and run as SQL.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quelt::client::sqldriver {

struct Placeholder {
  size_t begin = 0;       // offset of "?" or "@"
  size_t end = 0;         // one past the placeholder
  std::string_view name;  // without "@"; empty for "?"
};

enum class PlaceholderStyle { Positional, Named };

// The placeholders of `sql` in order. A named one is "@", an ASCII letter, then ASCII letters,
// digits and underscores, as long as possible. Unterminated quotes or comments run to the end
// of the text.
std::vector<Placeholder> FindPlaceholders(std::string_view sql, PlaceholderStyle style);

}  // namespace quelt::client::sqldriver
