// DOS date and time fields (zip and RAR headers) as file times.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file_time.h"

namespace morvek {

// The local date and time packed in `dos_date` and `dos_time` as a UTC file time, using the
// process's one local_utc_offset. None when a field is out of range: month 1..12, a day
// that exists in that month (29 February only in leap years), hour < 24, minute < 60, and
// a two-second count of at most 30 (30, i.e. 60 seconds, is read as 58 seconds).
std::optional<platform::FileTime> dos_time_to_file_time(uint16_t dos_date, uint16_t dos_time);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace morvek
