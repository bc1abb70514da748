// Run once per time zone: TZ and the offset it must give come from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/file_time.h"

namespace morvek::platform {
namespace {

TEST(LocalUtcOffset, IsTheZonesOffsetAndStaysFixed) {
  const char* expected = std::getenv("MORVEK_EXPECTED_OFFSET");
  ASSERT_NE(expected, nullptr) << "run through ctest, which sets TZ and the expected offset";
  EXPECT_EQ(local_utc_offset(), std::stoll(expected)) << "TZ=" << std::getenv("TZ");
  // Taken once per process: a later change of zone is not seen.
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(local_utc_offset(), std::stoll(expected));
}

}  // namespace
}  // namespace morvek::platform
