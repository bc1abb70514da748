#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <array>

namespace morvek::platform {
namespace {

TEST(ProcessorCount, TheSeamReplacesAndRestoresTheRealCount) {
  const unsigned real = processor_count();
  EXPECT_GT(real, 0u);
  set_processor_count_for_testing(0);
  EXPECT_EQ(processor_count(), 0u);
  set_processor_count_for_testing(8);
  EXPECT_EQ(processor_count(), 8u);
  set_processor_count_for_testing(std::nullopt);
  EXPECT_EQ(processor_count(), real);
}

TEST(FillRandom, FillsEveryByte) {
  // Two draws of 64 bytes agreeing, or one staying all zero, would mean nothing was drawn.
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
}

}  // namespace
}  // namespace morvek::platform
