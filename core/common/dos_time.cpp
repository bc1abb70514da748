/*
 * Unpacks DOS date and time bit fields, checks each field's range, counts whole days with
 * days_from_civil and turns the result into a UTC file time by subtracting the process's local UTC
 * offset. is_leap and days_in_month serve only the day check.
 */
#include "core/common/dos_time.h"

namespace morvek {
namespace {

// Gregorian rule: 2000 is a leap year, 2100 is not.
bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs month in 1..12, because kDays is indexed by month - 1; the caller checks the month
  // first.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Howard Hinnant's algorithm: eras of 400 years starting in March.
  year -= month <= 2 ? 1 : 0;
  // Floors the division for negative years: year -1 gives era -1, not 0, so year_of_era stays in
  // 0..399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Counts months from March so that a leap day falls at the year's end: March gives 0, and
  // January gives (153*10+2)/5 = 306.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 = 400*365 + 97 is the number of days in a 400-year era. The constant moves 1970-01-01
  // to 0. Example, 2000-03-01: era 5 and day_of_era 0 give 5*146097 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

std::optional<platform::FileTime> dos_time_to_file_time(uint16_t dos_date, uint16_t dos_time) {
  // The 7-bit year field covers 1980 to 1980 + 127 = 2107.
  const int64_t year = 1980 + (dos_date >> 9);
  const unsigned month = (dos_date >> 5) & 0x0F;
  const unsigned day = dos_date & 0x1F;
  const unsigned hour = dos_time >> 11;
  const unsigned minute = (dos_time >> 5) & 0x3F;
  unsigned two_seconds = dos_time & 0x1F;
  // The month is tested before days_in_month runs (|| stops early), so kDays is never read with
  // month 0 or 13.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour >= 24 || minute >= 60 || two_seconds > 30) return std::nullopt;
  // Two-second count 30 would be 60 seconds; it is held to 29, which is 58 seconds.
  if (two_seconds == 30) two_seconds = 29;
  const int64_t local_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                                minute * 60 + two_seconds * 2;
  // The fields hold local time, so subtracting the offset gives UTC.
  return platform::file_time_from_unix(local_seconds - platform::local_utc_offset());
}

}  // namespace morvek
