// The shape every progress command's body shares: note the start, let the engine report
// through emit_progress, answer the result record or the error code.
#pragma once

#include <functional>

#include "app/dispatcher.h"
#include "app/progress_events.h"
#include "core/common/archive_error.h"
#include "core/common/progress.h"

namespace morvek::app {

// An engine operation that reports progress through the callback it is given.
using EngineOperation = std::function<Result<OperationStats>(const ProgressFn&)>;

// Runs `operation` on the calling thread (a command body's blocking worker): notes the
// start instant, hands the engine emit_progress over a ProgressContext started at that
// instant, and answers build_operation_result of the stats, or to_command_error of the
// engine's error.
CommandOutcome run_operation(CommandContext& context, const EngineOperation& operation);

// A ProgressContext for a body that starts now.
ProgressContext start_progress(CommandContext& context);

}  // namespace morvek::app
