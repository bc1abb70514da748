// MS-DOS date and time as zip headers store them: two-second resolution, years 1980 to
// 2107, no time zone. Which clock the fields are in is the caller's business. Reading
// them back as a file time is dos_time_to_file_time (core/common/dos_time.h).
#pragma once

#include <cstdint>
#include <optional>

namespace morvek::zip {

struct DosDateTime {
  uint16_t date = 0;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
  uint16_t time = 0;  // bits 15-11 hour, 10-5 minute, 4-0 seconds / 2

  friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};

// 1980-01-01 00:00:00.
inline constexpr DosDateTime kDosEpoch{0x21, 0};

// Seconds since 1970-01-01 00:00:00 broken down and packed (an odd second is dropped);
// none when the year lies outside 1980..2107.
std::optional<DosDateTime> dos_time_from_seconds(int64_t seconds);

}  // namespace morvek::zip
