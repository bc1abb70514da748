// The self-extractor's progress line on the console: "\r", the percentage right-aligned in
// three columns, "%", two blanks, and the current name cut to 50 characters and padded to
// 52; no line break, so each line overwrites the last.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

namespace kordel {

class ProgressLine {
 public:
  // Writes to `out` (flushed after each line), which must outlive this.
  explicit ProgressLine(std::FILE* out) : out_(out) {}

  // done * 100 / total rounded down (0 when total is 0); the line is printed only when
  // that differs from the percentage printed last, so the first report always prints.
  // Nothing more is printed once a write has failed.
  void report(uint64_t done, uint64_t total, std::string_view current);

  // The errno of the first failed write (EPIPE when the reader of a pipe went away), or 0.
  int write_error() const { return write_error_; }

  // The line for `percent` and `name` (bytes as UTF-8, invalid sequences replaced).
  static std::string format(uint64_t percent, std::string_view name);

 private:
  std::FILE* out_;
  uint64_t last_percent_ = std::numeric_limits<uint64_t>::max();
  int write_error_ = 0;
};

// Writes `text` to `out` and flushes it. Answers 0, or the errno of the failed write.
int write_flushed(std::FILE* out, std::string_view text);

}  // namespace kordel
