// One writer or extraction run with a progress callback that times itself, for
// bench/cancel_bench.sh:
//   cancel_bench_driver <figures> compress <format> <level> <output> <input>...
//   cancel_bench_driver <figures> extract <archive> <folder>
// With CANCEL_AFTER set to a number of seconds, a timer raises the stop flag that the
// callback answers from at that moment after the start. Appends one line to the file
// <figures>:
//   seconds events longest_gap longest_stall outcome latency
// seconds: the whole call; longest_gap: the longest time without a progress call
// (counting from the start and up to the return); longest_stall: the longest time in which
// the reported done did not grow; outcome: ok, cancelled or error; latency: the time from
// the raised flag to the return (-1 when the flag was not raised before the return).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common/format.h"
#include "core/read/extract.h"
#include "core/write/inputs.h"
#include "core/write/sevenzip_writer.h"
#include "core/write/stream_writer.h"
#include "core/write/tar_writer.h"
#include "core/write/zip_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The progress callback under test: records when it is asked and answers from the flag.
class TimedProgress {
 public:
  explicit TimedProgress(Clock::time_point start) : last_call_(start), last_growth_(start) {}

  bool operator()(uint64_t done, uint64_t, std::string_view) {
    const auto now = Clock::now();
    ++events_;
    longest_gap_ = std::max(longest_gap_, seconds_between(last_call_, now));
    last_call_ = now;
    if (done > last_done_ || events_ == 1) {
      longest_stall_ = std::max(longest_stall_, seconds_between(last_growth_, now));
      last_growth_ = now;
      last_done_ = done;
    }
    return !stop.load(std::memory_order_relaxed);
  }

  // Counts the time from the last call (and the last growth) up to the return.
  void close(Clock::time_point end) {
    longest_gap_ = std::max(longest_gap_, seconds_between(last_call_, end));
    longest_stall_ = std::max(longest_stall_, seconds_between(last_growth_, end));
  }

  std::atomic<bool> stop{false};
  uint64_t events() const { return events_; }
  double longest_gap() const { return longest_gap_; }
  double longest_stall() const { return longest_stall_; }

 private:
  Clock::time_point last_call_;
  Clock::time_point last_growth_;
  uint64_t last_done_ = 0;
  uint64_t events_ = 0;
  double longest_gap_ = 0;
  double longest_stall_ = 0;
};

// Raises the callback's flag `after` seconds from `start` unless the run ends first.
class CancelTimer {
 public:
  CancelTimer(TimedProgress& progress, Clock::time_point start, double after) {
    if (after <= 0) return;
    thread_ = std::jthread([this, &progress, at = start + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(after))] {
      std::unique_lock lock(mutex_);
      if (ended_.wait_until(lock, at, [this] { return finished_; })) return;
      raised_at_ = Clock::now();
      progress.stop.store(true, std::memory_order_relaxed);
    });
  }

  // Stops the timer; gives the moment the flag was raised, if it was.
  std::optional<Clock::time_point> end() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable()) thread_.join();
    return raised_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  std::optional<Clock::time_point> raised_at_;
  std::jthread thread_;
};

morvek::Result<morvek::OperationStats> compress(morvek::Format format, morvek::CompressionLevel level,
                                                const std::filesystem::path& output,
                                                const std::vector<morvek::InputEntry>& entries,
                                                const morvek::ProgressFn& progress) {
  using morvek::Format;
  switch (format) {
    case Format::Zip: return morvek::compress_zip(entries, output, level, std::nullopt, progress);
    case Format::SevenZip: return morvek::compress_7z(entries, output, level, "", false, progress);
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
      return morvek::compress_tar(entries, output, morvek::stream_codec(format), level, progress);
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
      return morvek::compress_stream(entries.front().path, output, *morvek::stream_codec(format),
                                     level, progress);
    default: break;
  }
  return std::unexpected(morvek::ArchiveError::read_only_format(morvek::format_extension(format)));
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s <figures> compress <format> <level> <output> <input>...\n"
               "       %s <figures> extract <archive> <folder>\n",
               self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage(argv[0]);
  const std::string_view command = argv[2];
  const bool compressing = command == "compress" && argc >= 7;
  const bool extracting = command == "extract" && argc == 5;
  if (!compressing && !extracting) return usage(argv[0]);

  std::vector<morvek::InputEntry> entries;
  morvek::Format format{};
  morvek::CompressionLevel level{};
  if (compressing) {
    auto parsed_format = morvek::parse_format(argv[3]);
    auto parsed_level = morvek::parse_level(argv[4]);
    std::vector<std::filesystem::path> selected(argv + 6, argv + argc);
    auto collected = morvek::collect_inputs(selected);
    for (const auto* error : {parsed_format ? nullptr : &parsed_format.error(),
                              parsed_level ? nullptr : &parsed_level.error(),
                              collected ? nullptr : &collected.error()}) {
      if (error) {
        std::fprintf(stderr, "%s\n", morvek::error_message(*error).c_str());
        return 1;
      }
    }
    format = *parsed_format;
    level = *parsed_level;
    entries = std::move(*collected);
  }
  const char* after_text = std::getenv("CANCEL_AFTER");
  const double after = after_text ? std::atof(after_text) : 0.0;

  const auto start = Clock::now();
  TimedProgress timed(start);
  const morvek::ProgressFn progress = [&timed](uint64_t done, uint64_t total, std::string_view name) {
    return timed(done, total, name);
  };
  CancelTimer timer(timed, start, after);
  const auto result = compressing
                          ? compress(format, level, argv[5], entries, progress)
                          : morvek::extract_archive(argv[3], morvek::ExtractMode::extract(argv[4]), "",
                                                    progress);
  const auto end = Clock::now();
  const auto raised = timer.end();
  timed.close(end);

  const char* outcome = "ok";
  if (!result) {
    outcome = result.error().kind() == morvek::ErrorKind::Cancelled ? "cancelled" : "error";
    if (!raised || result.error().kind() != morvek::ErrorKind::Cancelled) {
      std::fprintf(stderr, "%s\n", morvek::error_message(result.error()).c_str());
    }
  }
  std::FILE* figures = std::fopen(argv[1], "a");
  if (!figures) return 1;
  std::fprintf(figures, "%.3f %llu %.3f %.3f %s %.3f\n", seconds_between(start, end),
               static_cast<unsigned long long>(timed.events()), timed.longest_gap(),
               timed.longest_stall(), outcome, raised ? seconds_between(*raised, end) : -1.0);
  std::fclose(figures);
  return (result || (raised && result.error().kind() == morvek::ErrorKind::Cancelled)) ? 0 : 1;
}
