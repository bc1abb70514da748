// How the program ends once its window has closed: within a bound, whatever its commands
// are doing.
#pragma once

#include <chrono>

#include "app/blocking_pool.h"
#include "app/outputs_in_progress.h"

namespace morvek::app {

// How long the running commands get to stop after the window closed.
inline constexpr std::chrono::seconds kCloseWait{10};

// Called on the main thread after the window has closed, with the cancel flag set and
// the launches no longer taken (the single-instance claim was given up when the window
// decided to close, so a later launch opens a window of its own at once instead of
// handing itself to a process that is going away). The running commands get `bound` to
// stop; the pool is shut down and the function returns when they did. When one is still
// running after that, the files registered in `outputs` are removed and the process ends
// on the spot with `exit_code`: a worker that does not stop is never waited for.
void finish_after_close(BlockingPool& pool, OutputsInProgress& outputs,
                        std::chrono::milliseconds bound, int exit_code = 0);

}  // namespace morvek::app
