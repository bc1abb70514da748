/*
 * Checks the file-time conversions in both directions against hand-worked values, including 1601
 * itself and the clamp below it.
 */
#include "platform/file_time.h"

#include <gtest/gtest.h>

namespace morvek::platform {
namespace {

TEST(FileTime, ConvertsUnixTimesBothWays) {
  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    FileTime file_time;
  };
  // Second case: 1,700,000,000 + 11,644,473,600 = 13,344,473,600 seconds, times 10^7, plus
  // 123,456,700 ns / 100 = 1,234,567 ticks.
  const Case cases[] = {
      {0, 0, 116'444'736'000'000'000},                  // 1970-01-01
      {1'700'000'000, 123'456'700, 133'444'736'001'234'567},
      {-315'619'200, 0, 113'288'544'000'000'000},       // 1960-01-01
      {-11'644'473'600, 0, 0},                          // 1601-01-01
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_time_from_unix(c.seconds, c.nanoseconds), c.file_time) << c.seconds;
    const timespec back = unix_from_file_time(c.file_time);
    EXPECT_EQ(back.tv_sec, c.seconds);
    // The way back keeps nanoseconds only to whole 100 ns ticks.
    EXPECT_EQ(back.tv_nsec, static_cast<long>(c.nanoseconds / 100 * 100));
    EXPECT_EQ(unix_seconds_from_file_time(c.file_time), c.seconds);
  }
}

TEST(FileTime, TimesBefore1601BecomeZero) {
  // One second before 1601 gives 0 instead of wrapping around.
  EXPECT_EQ(file_time_from_unix(-11'644'473'601), 0u);
}

}  // namespace
}  // namespace morvek::platform
