#include "app/closing.h"

#include <unistd.h>

#include <cstdio>

namespace morvek::app {

void finish_after_close(BlockingPool& pool, OutputsInProgress& outputs,
                        std::chrono::milliseconds bound, int exit_code) {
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
