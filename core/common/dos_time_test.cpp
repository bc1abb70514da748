/*
 * Packs DOS fields with helpers that mirror the decoder's bit layout. It then checks three things:
 * valid fields give the expected Unix seconds, shifted by the offset the environment promises;
 * out-of-range fields give none; and days_from_civil matches known day counts on both sides of
 * 1970.
 */
#include "core/common/dos_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace morvek {
namespace {

constexpr uint16_t date(unsigned year, unsigned month, unsigned day) {
  // Fields are not masked. Every out-of-range case below still fits its width (13 in four bits,
  // day 0, hour 24 in five bits, 60 in six, 31 in five), so the decoder's checks reject them, not
  // the packing.
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t time_of(unsigned hour, unsigned minute, unsigned two_seconds) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | two_seconds);
}

// Runs once per time zone: TZ and the offset it gives come from the environment. DOS
// fields are local time, so the UTC result moves by the offset.
TEST(DosTime, ValidFieldsGiveTheUtcTime) {
  const char* offset_text = std::getenv("MORVEK_EXPECTED_OFFSET");
  ASSERT_NE(offset_text, nullptr) << "run through ctest, which sets TZ and the expected offset";
  const int64_t offset = std::stoll(offset_text);
  // Fails early if the process offset differs from the expected one, so a wrong TZ shows here and
  // not as every case being off.
  ASSERT_EQ(platform::local_utc_offset(), offset);
  struct Case {
    uint16_t date;
    uint16_t time;
    int64_t unix_seconds;
  };
  // Expected values are the UTC seconds of each local time at offset zero; the loop shifts them by
  // the offset.
  const Case cases[] = {
      {date(1980, 1, 1), time_of(0, 0, 0), 315'532'800},
      {date(2024, 2, 29), time_of(23, 59, 29), 1'709'251'198},
      {date(2024, 2, 29), time_of(23, 59, 30), 1'709'251'198},  // 60 seconds read as 58
      {date(2107, 12, 31), time_of(12, 0, 1), 4'354'776'002},
  };
  for (const auto& c : cases) {
    const auto got = dos_time_to_file_time(c.date, c.time);
    // The expected seconds in the message tell which case failed.
    ASSERT_TRUE(got.has_value()) << c.unix_seconds;
    EXPECT_EQ(platform::unix_seconds_from_file_time(*got), c.unix_seconds - offset);
  }
}

TEST(DosTime, OutOfRangeFieldsGiveNone) {
  // Raw zero decodes as 1980, month 0, day 0, so the month check rejects it first.
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0, 0},                                    // month 0
      {date(2023, 2, 29), time_of(0, 0, 0)},     // not a leap year
      {date(2100, 2, 29), time_of(0, 0, 0)},     // centuries are not leap years
      {date(2024, 4, 31), time_of(0, 0, 0)},
      {date(2024, 13, 1), time_of(0, 0, 0)},
      {date(2024, 1, 0), time_of(0, 0, 0)},
      {date(2024, 1, 1), time_of(24, 0, 0)},
      {date(2024, 1, 1), time_of(0, 60, 0)},
      {date(2024, 1, 1), time_of(0, 0, 31)},
  };
  for (const auto& [d, t] : cases) EXPECT_FALSE(dos_time_to_file_time(d, t).has_value()) << d << " " << t;
  // 2000 is divisible by 400, so it is a leap year; this is the other side of the 2100 case.
  EXPECT_TRUE(dos_time_to_file_time(date(2000, 2, 29), 0).has_value());
}

TEST(DaysFromCivil, KnownDays) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Dates before 1970 give negative counts, which exercises the floored era arithmetic.
  EXPECT_EQ(days_from_civil(1601, 1, 1), -134'774);
}

}  // namespace
}  // namespace morvek
