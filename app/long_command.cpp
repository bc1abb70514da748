/*
 * Runs an engine operation with a progress context that starts now, then answers the result record
 * from its stats, or a command error.
 */
#include "app/long_command.h"


namespace morvek::app {

ProgressContext start_progress(CommandContext& context) {
  return ProgressContext{context.events, context.clock, context.cancel, context.clock.now()};
}

CommandOutcome run_operation(CommandContext& context, const EngineOperation& operation) {
  ProgressContext progress = start_progress(context);
  // This is the context's first emission instant, so the result and the progress pacing measure
  // from one origin.
  const Clock::TimePoint start = progress.last_emission;
  auto stats = operation(progress_fn(progress));
  if (!stats) return std::unexpected(to_command_error(stats.error()));
  return build_operation_result(*stats, start, context.clock);
}

}  // namespace morvek::app
