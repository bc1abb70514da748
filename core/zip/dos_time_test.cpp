/*
 * Tests dos_time_from_seconds against fields packed by two small helpers. The cases are the first
 * second of 1980, an odd second, a leap day, the last even second of 2107, and times one second
 * outside the range on either side.
 */
#include "core/zip/dos_time.h"

#include <gtest/gtest.h>

namespace morvek::zip {
namespace {

// Uses the same bit layout as dos_time_from_seconds and assumes y >= 1980.
constexpr uint16_t date(unsigned y, unsigned m, unsigned d) {
  return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
constexpr uint16_t time(unsigned h, unsigned m, unsigned s) {
  return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
}

TEST(DosTime, PacksSecondsSince1970) {
  struct Case {
    int64_t seconds;
    DosDateTime packed;
  };
  for (const Case& c : {Case{315'532'800, {date(1980, 1, 1), time(0, 0, 0)}},
                        Case{315'532'801, {date(1980, 1, 1), time(0, 0, 0)}},  // odd second dropped
                        Case{1'709'214'358, {date(2024, 2, 29), time(13, 45, 58)}},
                        Case{4'354'819'199, {date(2107, 12, 31), time(23, 59, 58)}}}) {
    EXPECT_EQ(dos_time_from_seconds(c.seconds), c.packed) << c.seconds;
  }
}

TEST(DosTime, RefusesYearsOutsideTheFormat) {
  // 315'532'799 is the last second of 1979 and 4'354'819'200 the first second after 2107; -1
  // exercises the branch for negative remainders.
  for (const int64_t seconds : {int64_t{315'532'799}, int64_t{4'354'819'200}, int64_t{-1}}) {
    EXPECT_FALSE(dos_time_from_seconds(seconds).has_value()) << seconds;
  }
}

}  // namespace
}  // namespace morvek::zip
