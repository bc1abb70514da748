/*
 * Answers how many processors the process may use and fills buffers with random bytes. A test
 * override in an atomic wins over the real count, which is measured once on first use.
 */
#include "platform/system_info.h"

#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

namespace morvek::platform {
namespace {

// -1 means "no override".
std::atomic<long> g_count_override{-1};

// The affinity mask counts only the processors this process may run on. sysconf is the fallback,
// and 0 means neither could tell.
unsigned real_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace

unsigned processor_count() {
  const long forced = g_count_override.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<unsigned>(forced);
  // Measured once, in a thread-safe way; later affinity changes are not seen.
  static const unsigned count = real_processor_count();
  return count;
}

void set_processor_count_for_testing(std::optional<unsigned> count) {
  g_count_override.store(count ? static_cast<long>(*count) : -1, std::memory_order_relaxed);
}

std::expected<void, IoError> fill_random(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked for, so each call fills from `filled` on; EINTR
    // is retried.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace morvek::platform
