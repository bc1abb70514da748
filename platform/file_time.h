// File times: counts of 100-nanosecond intervals since 1601-01-01 00:00 UTC, the unit
// archive formats and the rest of Morvek use, and their conversion to Unix times.
#pragma once

#include <cstdint>
#include <ctime>

namespace morvek::platform {

using FileTime = uint64_t;

// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kUnixEpochInFileTimeSeconds = 11'644'473'600;
inline constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;

// A Unix time (seconds and nanoseconds) as a file time; times before 1601 give 0.
FileTime file_time_from_unix(int64_t seconds, uint32_t nanoseconds = 0);

// A file time as a Unix timespec (nanoseconds a multiple of 100).
timespec unix_from_file_time(FileTime time);

// Whole seconds since 1970 of a file time (rounded down; negative before 1970).
int64_t unix_seconds_from_file_time(FileTime time);

// The local time's offset from UTC, in seconds east of Greenwich, taken once per process
// at first use from the current moment; later changes of the zone are not seen.
// Thread-safe.
int64_t local_utc_offset();

}  // namespace morvek::platform
