/*
 * Throttles engine progress into "progress" events, turns engine errors into the coded texts the
 * page translates, and builds the result record of a finished operation. emit_progress keeps
 * per-context state, the instant of the last emission, so each context is fed from one thread.
 * to_command_error looks codes up in a table indexed by the error kind's number.
 * build_operation_result reads the clock last, so its milliseconds cover all the work before the
 * call.
 */
#include "app/progress_events.h"

#include <array>
#include <chrono>

#include "platform/path_text.h"

namespace morvek::app {
namespace {

// Caps intermediate reports at about 30 events a second.
constexpr auto kMinInterval = std::chrono::milliseconds(33);

// has_detail says whether the error's detail text follows the code after a U+0001 separator.
struct ErrorCode {
  std::string_view code;
  bool has_detail;
};

// Indexed by ErrorKind's number.
constexpr std::array<ErrorCode, kErrorKindCount> kErrorCodes = {{
    {"E_IO", true},
    {"E_ZIP", true},
    {"E_7Z", true},
    {"E_FORMATO", true},
    {"E_GZ_UNO", false},
    {"E_NO_EXISTE", true},
    {"E_NIVEL", true},
    {"E_INSEGURA", true},
    {"E_NADA", false},
    {"PASSWORD_REQUIRED", false},
    {"WRONG_PASSWORD", false},
    {"E_CLAVE_VACIA", false},
    {"CANCELLED", false},
    {"E_SIN_ENTRADA", true},
    {"E_RAR", true},
    {"E_SOLO_LECTURA", true},
}};

}  // namespace

bool emit_progress(ProgressContext& context, uint64_t done, uint64_t total,
                   std::string_view current) {
  bool emit = true;
  // Only intermediate reports are throttled; a final one (done == total, 0 of 0 included) always
  // goes out and restarts the interval.
  if (done != total) {
    const Clock::TimePoint now = context.clock.now();
    // A clock reading before the last emission counts as no time passed.
    emit = now >= context.last_emission && now - context.last_emission >= kMinInterval;
    // Only an emitted report moves the base, so dropped ones never delay the next: with the base
    // at 0 ms, a report at 32 ms is dropped and one at 33 ms goes out and becomes the new base.
    if (emit) context.last_emission = now;
  } else {
    context.last_emission = context.clock.now();
  }
  if (emit) {
    context.events.emit("progress", Json{{"done", done}, {"total", total},
                                         {"current", platform::to_valid_utf8(current)}});
  }
  // Cancellation is read on every call, so the engine learns of it at its next report even when
  // nothing was emitted.
  return !context.cancel.load();
}

ProgressFn progress_fn(ProgressContext& context) {
  return [&context](uint64_t done, uint64_t total, std::string_view current) {
    return emit_progress(context, done, total, current);
  };
}

std::string to_command_error(const ArchiveError& error) {
  // The kind's number indexes the table directly, so the table's order must follow ErrorKind's.
  const ErrorCode& code = kErrorCodes[static_cast<size_t>(error.kind())];
  std::string text(code.code);
  if (code.has_detail) {
    text += '\x01';
    text += error.detail();
  }
  return text;
}

std::string internal_error(std::string_view detail) {
  std::string text(kInternalErrorCode);
  text += '\x01';
  text += detail;
  return text;
}

Json build_operation_result(const OperationStats& stats, Clock::TimePoint start,
                            const Clock& clock) {
  Json skipped = Json::array();
  for (const SkippedFile& file : stats.skipped) {
    skipped.push_back(Json{{"name", file.name}, {"reason", file.reason}});
  }
  // Output over input in percent: 1536 in and 512 out give 33.33…; an empty input gives 0 instead
  // of a division by zero.
  const double ratio = stats.bytes_in == 0 ? 0.0
                                           : static_cast<double>(stats.bytes_out) /
                                                 static_cast<double>(stats.bytes_in) * 100.0;
  Json result{
      {"output", platform::path_text(stats.output)},
      {"files", stats.files},
      {"dirs", stats.dirs},
      {"bytes_in", stats.bytes_in},
      {"bytes_out", stats.bytes_out},
      {"bytes_in_h", format_size(stats.bytes_in)},
      {"bytes_out_h", format_size(stats.bytes_out)},
      {"ratio", ratio},
  };
  const auto elapsed = clock.now() - start;
  // A negative elapsed span, the clock having gone back, is reported as 0 ms.
  const auto ms = elapsed.count() < 0
                      ? 0
                      : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result["ms"] = static_cast<uint64_t>(ms);
  result["skipped"] = std::move(skipped);
  return result;
}

}  // namespace morvek::app
