#include "pkg/quelt/driver.h"

#include <gtest/gtest.h>

namespace quelt::pkg::quelt {
namespace {

TEST(QueltDBDriverTest, SettingsAreFixed) {
  const auto settings = QueltDBDriver().Settings(Context::Background(), {});
  EXPECT_EQ(settings.Timeout.count(), 0);
  ASSERT_TRUE(settings.FillMode.has_value());
  EXPECT_EQ(settings.FillMode->Mode, platform::frames::FillMode::Null);
  EXPECT_EQ(static_cast<int>(settings.FillMode->Mode), 1);
  EXPECT_EQ(settings.Retries, 0);
  EXPECT_EQ(settings.Pause.count(), 0);
  EXPECT_TRUE(settings.RetryOn.empty());
  EXPECT_FALSE(settings.ForwardHeaders);
  EXPECT_FALSE(settings.Errors);
}

}  // namespace
}  // namespace quelt::pkg::quelt
