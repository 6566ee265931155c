// A driver cursor whose results arrive as text can hand each row over as that text, so that a
// value is parsed once, straight into where it ends up, instead of passing through plain values
// and holders. A driver's DriverRows implements this beside its own interface.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"

namespace quelt::platform::sql {

// One value of a row: the text the database sent, or NULL.
struct TextCell {
  std::string_view Text;
  bool Null = false;
};

class TextRows {
 public:
  virtual ~TextRows() = default;
  // Whether NextText may be used on this cursor; when false, only Next of DriverRows.
  virtual bool OffersText() const = 0;
  // Fills `cells`, which has one slot per column, with the next row; false after the last row.
  // The views stay valid until the next call. Use either this or Next on one cursor, not both.
  virtual Result<bool> NextText(std::vector<TextCell>& cells) = 0;
  // How many rows the database said the result has; 0 when it did not. Only a hint, for
  // reserving room: never trusted beyond that.
  virtual size_t RowsHint() const { return 0; }
};

}  // namespace quelt::platform::sql
