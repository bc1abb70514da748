/*
 * Converts between file times and Unix times by shifting the epoch and scaling by ticks per
 * second, and reads the local UTC offset once per process.
 */
#include "platform/file_time.h"

#include <time.h>

namespace morvek::platform {

FileTime file_time_from_unix(int64_t seconds, uint32_t nanoseconds) {
  // Times before 1601 clamp to 0, which also keeps the sum below from going negative in the
  // unsigned cast.
  if (seconds < -kUnixEpochInFileTimeSeconds) return 0;
  const uint64_t since_1601 = static_cast<uint64_t>(seconds + kUnixEpochInFileTimeSeconds);
  // Example: Unix 0 gives 11,644,473,600 × 10,000,000 = 116,444,736,000,000,000; nanoseconds under
  // 100 are dropped.
  return since_1601 * kFileTimeTicksPerSecond + nanoseconds / 100;
}

int64_t unix_seconds_from_file_time(FileTime time) {
  // Unsigned division rounds down first, so a time before 1970 gives negative whole seconds.
  return static_cast<int64_t>(time / kFileTimeTicksPerSecond) - kUnixEpochInFileTimeSeconds;
}

timespec unix_from_file_time(FileTime time) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(unix_seconds_from_file_time(time));
  // The ticks left within the second, times 100, always lie in 0..999,999,900.
  ts.tv_nsec = static_cast<long>((time % kFileTimeTicksPerSecond) * 100);
  return ts;
}

int64_t local_utc_offset() {
  // The static is initialized once, and the language makes that thread-safe; if localtime_r fails
  // the offset is 0.
  static const int64_t offset = [] {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) return int64_t{0};
    return static_cast<int64_t>(local.tm_gmtoff);
  }();
  return offset;
}

}  // namespace morvek::platform
