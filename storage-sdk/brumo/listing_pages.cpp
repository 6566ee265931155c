/*
 * Records a digest of each marker it accepts and refuses one already recorded, or a page beyond
 * the limit. The constructor records the first page's marker, so Next also catches a return to the
 * start.
 */
#include "storage-sdk/brumo/listing_pages.h"

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace quelt::storage_sdk::brumo {

ListingPages::ListingPages(std::string_view firstMarker) { seen_.insert(digest(firstMarker)); }

ListingPages::Digest ListingPages::digest(std::string_view marker) {
  unsigned char full[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(marker.data()), marker.size(), full);
  Digest out;
  // Keeps the first 16 of the 32 SHA-256 bytes.
  std::memcpy(out.data(), full, out.size());
  return out;
}

Result<void> ListingPages::Next(std::string_view marker) {
  if (pages_ >= kMaxListingPages) {
    return Fail(fmt::format("brumo: listing passes {} pages", kMaxListingPages));
  }
  // insert both tests and records: second is false when the digest was already present.
  if (!seen_.insert(digest(marker)).second) {
    constexpr size_t kShown = 256;
    return Fail("brumo: listing repeats the marker " + std::string(marker.substr(0, kShown)));
  }
  ++pages_;
  return Ok();
}

}  // namespace quelt::storage_sdk::brumo
