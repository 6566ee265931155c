// Bounds a walk over the pages of one listing. A service that hands back a marker it gave before
// would send the walk round in a circle, and one that always has another page would never end it;
// the guard stops both with a clear error. One guard per walk, used by one thread. It keeps a
// 16-byte digest of every marker, not the markers themselves, so its memory stays small (a few
// MiB at the page limit).
#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <string_view>

#include "common/result.h"

namespace quelt::storage_sdk::brumo {

inline constexpr size_t kMaxListingPages = 100'000;

class ListingPages {
 public:
  // `firstMarker` is the marker of the first page (empty for a listing from the start).
  explicit ListingPages(std::string_view firstMarker = {});

  // Call before requesting each page after the first, with its marker. Fails with
  // "brumo: listing repeats the marker <marker>" (cut to 256 bytes) when that marker was
  // requested before, and with "brumo: listing passes 100000 pages" for the page after the
  // limit.
  Result<void> Next(std::string_view marker);

  size_t pages() const { return pages_; }

 private:
  using Digest = std::array<unsigned char, 16>;
  static Digest digest(std::string_view marker);

  size_t pages_ = 1;
  std::set<Digest> seen_;
};

}  // namespace quelt::storage_sdk::brumo
