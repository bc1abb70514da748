/*
 * Converts seconds since 1970 into packed DOS date and time fields. The value is split into whole
 * days and the seconds within the day, the days are turned into a calendar date, and the result is
 * refused outside 1980..2107 before the fields are packed.
 */
#include "core/zip/dos_time.h"

namespace morvek::zip {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// The date of a day count since 1970-01-01 (H. Hinnant's algorithm).
struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Splits the day count into 400-year eras and then into a year of era and a day of year. The year
// is counted from March, as mp + 3 or mp - 9 shows, so February's leap day falls at its end; m <=
// 2 then moves January and February into the next calendar year.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

}  // namespace

std::optional<DosDateTime> dos_time_from_seconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so a negative value is moved into the previous day. For -1
  // this gives day -1 and 86399 seconds, which is 1969-12-31 and is refused.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const Civil civil = civil_from_days(days);
  // The 7-bit year field holds offsets 0..127 from 1980, which gives the last year 2107.
  if (civil.year < 1980 || civil.year > 2107) return std::nullopt;
  // For 1'709'214'358 the day is 19782 and the remainder is 49558 seconds. That is 13 h (46800),
  // 45 min and 58 s, so the time packs as 13<<11 | 45<<5 | 29.
  const auto hour = static_cast<unsigned>(rest / 3600);
  const auto minute = static_cast<unsigned>(rest / 60 % 60);
  const auto second = static_cast<unsigned>(rest % 60);
  DosDateTime out;
  out.date = static_cast<uint16_t>((static_cast<unsigned>(civil.year - 1980) << 9) |
                                   (civil.month << 5) | civil.day);
  out.time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  return out;
}

}  // namespace morvek::zip
