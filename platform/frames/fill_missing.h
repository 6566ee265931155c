// How missing points are filled when a long time series becomes a wide one.
#pragma once

namespace quelt::platform::frames {

enum class FillMode : int {
  Previous = 0,  // the previous value of the same series, null when there is none
  Null = 1,
  Value = 2,  // the fixed number in FillMissing::Value
};

struct FillMissing {
  FillMode Mode = FillMode::Null;
  double Value = 0;
  bool operator==(const FillMissing&) const = default;
};

}  // namespace quelt::platform::frames
