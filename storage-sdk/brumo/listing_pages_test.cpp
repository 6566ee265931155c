/*
 * Checks both ways a walk is stopped: a marker seen before, and the page limit. The first test
 * runs marker lists through Next until one fails and compares the message, where an empty text
 * means no failure; the second fills a guard to its limit.
 */
#include "storage-sdk/brumo/listing_pages.h"

#include <string>

#include <gtest/gtest.h>

namespace quelt::storage_sdk::brumo {
namespace {

TEST(ListingPagesTest, AMarkerThatComesBackEndsTheWalk) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b", "c"}, ""},
      {{"a", "a"}, "brumo: listing repeats the marker a"},
      {{"a", "b", "a"}, "brumo: listing repeats the marker a"},
      {{""}, "brumo: listing repeats the marker "},  // back to the first page
      {{"a", std::string(300, 'k'), std::string(300, 'k')},
       "brumo: listing repeats the marker " + std::string(256, 'k')},
  };
  for (const auto& [markers, error] : cases) {
    // Each case needs its own guard, because markers stay recorded for the guard's lifetime.
    ListingPages pages;
    std::string failure;
    for (const auto& marker : markers) {
      if (auto next = pages.Next(marker); !next) {
        failure = next.error().message();
        break;
      }
    }
    EXPECT_EQ(failure, error) << markers.size();
  }
  ListingPages fromMarker("m0");
  EXPECT_FALSE(fromMarker.Next("m0"));
}

TEST(ListingPagesTest, AListingEndsAtTheLimitOfPages) {
  ListingPages pages;
  // Counting starts at 1 because a new guard already counts the first page: 99,999 calls reach
  // 100,000.
  for (size_t i = 1; i < kMaxListingPages; ++i) {
    ASSERT_TRUE(pages.Next("k" + std::to_string(i))) << i;
  }
  EXPECT_EQ(pages.pages(), kMaxListingPages);
  auto next = pages.Next("one more");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "brumo: listing passes 100000 pages");
}

}  // namespace
}  // namespace quelt::storage_sdk::brumo
