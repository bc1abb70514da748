#include "app/closing.h"

#include <unistd.h>

#include <cstdio>

namespace morvek::app {

void finish_after_close(std::optional<InstanceServer>& claim, BlockingPool& pool,
                        OutputsInProgress& outputs, std::chrono::milliseconds bound,
                        int exit_code) {
  claim.reset();
  if (pool.wait_idle(bound)) {
    pool.shutdown();
    return;
  }
  // A worker ignored the cancel flag. Its thread cannot be stopped from outside, and
  // running destructors would wait for it (or free what it still uses): end here.
  outputs.remove_all();
  std::fflush(nullptr);
  _exit(exit_code);
}

}  // namespace morvek::app
