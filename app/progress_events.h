// What every long command shares: the progress callback it hands the engine, the error
// codes the page translates, and the result record of a finished operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/services.h"
#include "core/common/archive_error.h"
#include "core/common/progress.h"

namespace morvek::app {

// One command body's progress state. Created right before the engine call with the
// body's start instant as the last emission; used only on the body's thread.
struct ProgressContext {
  EventSink& events;
  const Clock& clock;
  const std::atomic<bool>& cancel;
  Clock::TimePoint last_emission;
};

// Emits "progress" {done,total,current} when done equals total, or when 33 ms or more
// have passed since the last emission; answers false once the cancel flag is set (read at
// every call, emitted or not).
bool emit_progress(ProgressContext& context, uint64_t done, uint64_t total,
                   std::string_view current);

// emit_progress over `context` as the engine's callback; `context` must outlive it.
ProgressFn progress_fn(ProgressContext& context);

// The error-code text of an engine error: a code, and for the kinds that carry a value,
// U+0001 and that value ("E_NO_EXISTE\x01/x"). Never fails.
std::string to_command_error(const ArchiveError& error);

// The code the dispatcher answers when a worker delivers no result.
inline constexpr std::string_view kInternalErrorCode = "E_INTERNO";
// "E_INTERNO" + U+0001 + `detail`.
std::string internal_error(std::string_view detail);

// The OperationResult record of `stats`:
// {output,files,dirs,bytes_in,bytes_out,bytes_in_h,bytes_out_h,ratio,ms,skipped}.
// `ms` counts whole milliseconds from `start` to the clock's reading, taken last.
Json build_operation_result(const OperationStats& stats, Clock::TimePoint start,
                            const Clock& clock);

}  // namespace morvek::app
