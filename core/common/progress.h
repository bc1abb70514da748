// How long engine operations report progress and learn of a cancellation, the records
// they return, and the rule that decides which failing inputs a writer skips.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/archive_error.h"
#include "platform/file_system.h"
#include "platform/io_error.h"

namespace morvek {

// Called as (done, total, current) on the thread that started the operation, never from a
// worker. Answers true to go on, false to stop: the operation then ends with Cancelled
// and does not ask again. An empty function reports nothing and never cancels.
using ProgressFn = std::function<bool(uint64_t done, uint64_t total, std::string_view current)>;

// Asks `progress` if there is one; true (go on) when there is none.
inline bool report(const ProgressFn& progress, uint64_t done, uint64_t total,
                   std::string_view current) {
  return !progress || progress(done, total, current);
}

// The closing call (total, total, "") every operation makes when it has finished; its no
// still cancels.
inline Result<void> report_finished(const ProgressFn& progress, uint64_t total) {
  if (!report(progress, total, total, "")) return std::unexpected(ArchiveError::cancelled());
  return {};
}

// An input a writer left out, by its name inside the archive.
struct SkippedFile {
  std::string name;
  std::string reason;  // "ya no existe", "sin permiso de lectura", "lo tiene abierto otro programa"

  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

inline constexpr std::string_view kReasonVanished = "ya no existe";
inline constexpr std::string_view kReasonNoPermission = "sin permiso de lectura";
inline constexpr std::string_view kReasonHeldOpen = "lo tiene abierto otro programa";

struct OperationStats {
  std::filesystem::path output;  // the archive written, or where an extraction went
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  std::vector<SkippedFile> skipped;  // in the order they were met
};

// The skip rule for an input that failed to open or read: a file that vanished, that
// cannot be read for lack of permission (or is no regular file, or a link in a loop) or
// that another program holds open is appended to `skipped` (success: move on to the next
// input); any other error is returned as Io.
Result<void> skip_or_fail(std::vector<SkippedFile>& skipped, std::string_view name,
                          const platform::IoError& error);

// A byte count as the user reads it: "1023 B", "1.5 KB", "1024.0 KB", up to TB.
std::string format_size(uint64_t bytes);

// Forwards an inner step's progress to an outer callback shifted by `base`:
// (min(base + done, total), total, name). Without an outer callback it answers go on.
class OffsetProgress {
 public:
  OffsetProgress(const ProgressFn& outer, uint64_t base, uint64_t total)
      : outer_(outer), base_(base), total_(total) {}

  // As a ProgressFn: the inner total is ignored.
  bool operator()(uint64_t done, uint64_t /*inner_total*/, std::string_view current) const;

  // The per-file check of a writer copying one input: `done` is the position in the file;
  // a no becomes Cancelled.
  Result<void> check(uint64_t done, std::string_view name) const;

 private:
  const ProgressFn& outer_;
  uint64_t base_;
  uint64_t total_;
};

// Reads one input file through an 8 KiB buffer and, on every 512th read call (or every
// `check_every`th), asks `check` with the bytes delivered so far. After a no, this read
// and every later one fail with the Interrupted error "cancelado"; cancelled() tells the
// writer why its copy ended.
class CancelCheckingReader {
 public:
  using Check = std::function<bool(uint64_t delivered)>;

  static constexpr uint32_t kCheckEvery = 512;

  CancelCheckingReader(platform::InputFile& file, Check check, uint32_t check_every = kCheckEvery)
      : reader_(file), check_(std::move(check)), check_every_(check_every == 0 ? 1 : check_every) {}

  // Like a file read: up to out.size() bytes, 0 at the end.
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out);

  bool cancelled() const { return cancelled_; }
  uint64_t delivered() const { return delivered_; }

 private:
  platform::BufferedFileReader reader_;
  Check check_;
  uint32_t check_every_;
  uint64_t delivered_ = 0;
  uint32_t calls_ = 0;
  bool cancelled_ = false;
};

// The error a cancelled read reports.
platform::IoError cancelled_read_error();

}  // namespace morvek
