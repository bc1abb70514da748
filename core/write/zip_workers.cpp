/*
 * Builds a zip from many files in parallel: batches are cut into numbered jobs on a shared queue,
 * and worker threads each take a job and write its files into a temporary part zip of their own.
 * Each worker sends its outcome through a channel. The calling thread receives the parts in the
 * order they finish, not in job order, and copies their raw entries into the output. Progress
 * comes from a byte counter that all workers share. The first error is kept and raises an abort
 * flag: workers then take no new jobs and stop inside their current copy, and any part that
 * arrives later is deleted without being merged.
 */
#include "core/write/zip_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/write/zip_source.h"
#include "core/zip/zip_reader.h"
#include "platform/staged_output.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

// If no part arrives within this time, the calling thread still reports progress, so a cancel is
// noticed while workers are busy.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// Buffer size handed to each part file's output.
constexpr size_t kPartBufferSize = 8 * 1024;
// With a password every file costs a key derivation, worth far more than the data of a
// small file, so batches cut by bytes take very different times: they are cut further
// into jobs of at most this many files, and the last jobs no longer run on a few cores.
constexpr size_t kEncryptedJobFiles = 256;

struct ZipJob {
  // Consecutive from 0; it is used only in the part file's name.
  size_t number;
  std::vector<InputEntry> entries;
};

struct PartSuccess {
  // Filled only after the part is fully written.
  std::vector<InputEntry> entries;
  platform::TemporaryFile part;  // removed when dropped
  // Sum of the bytes copied from this part's sources.
  uint64_t bytes = 0;
  std::vector<SkippedFile> skipped;
};

using PartResult = std::variant<ArchiveError, PartSuccess>;

// Any number of senders, one receiver; closed once every sender has left.
class ResultChannel {
 public:
  // `senders` must equal the number of leave() calls still to come; Closed is only seen once all
  // of them have happened.
  explicit ResultChannel(size_t senders) : senders_(senders) {}

  void send(PartResult result) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(result));
    }
    ready_.notify_one();
  }

  void leave() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_one();
  }

  enum class Status { Received, TimedOut, Closed };

  Status receive(std::chrono::steady_clock::time_point deadline, std::optional<PartResult>& out) {
    std::unique_lock lock(mutex_);
    // Queued results are handed out before Closed, so a send followed by leave is still received.
    ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0; });
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return Status::Received;
    }
    return senders_ == 0 ? Status::Closed : Status::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PartResult> queue_;
  size_t senders_;
};

// What the calling thread shares with its workers for the length of the phase.
struct SharedState {
  SharedState(size_t threads, const platform::SharedFolder& output_folder,
              const std::filesystem::path& output, const zip::EntryOptions& level,
              const platform::FileSystem& file_system)
      : channel(threads), folder(output_folder), output_path(output), options(level), fs(file_system) {}

  std::mutex queue_mutex;
  std::deque<ZipJob> queue;
  // Relaxed: it only tells workers to stop; the results themselves pass through the channel's
  // mutex.
  std::atomic<bool> abort{false};
  // Bytes read by all workers, including those in parts that are later discarded.
  std::atomic<uint64_t> bytes_read{0};
  ResultChannel channel;
  const platform::SharedFolder& folder;
  const std::filesystem::path& output_path;
  const zip::EntryOptions& options;
  const platform::FileSystem& fs;
};

std::optional<ZipJob> take_job(SharedState& shared) {
  std::lock_guard lock(shared.queue_mutex);
  // An empty queue ends the worker's loop.
  if (shared.queue.empty()) return std::nullopt;
  ZipJob job = std::move(shared.queue.front());
  shared.queue.pop_front();
  return job;
}

Result<void> check_abort(const SharedState& shared) {
  // Reported as an interrupted read, which run_zip_workers maps back to a plain cancel through
  // is_cancelled_read.
  if (shared.abort.load(std::memory_order_relaxed)) return std::unexpected(ArchiveError(cancelled_read_error()));
  return {};
}

// Writes one job into its part file, held in `part` once it exists.
Result<void> write_part(SharedState& shared, const ZipJob& job, PartSuccess& part) {
  // Under a random name: a file left by an earlier run, or a part of another compress to
  // the same output, is never in the way.
  auto created = platform::TemporaryFile::create(shared.folder, shared.output_path,
                                                 "parte" + std::to_string(job.number), 0644,
                                                 kPartBufferSize);
  if (!created) return std::unexpected(ArchiveError(created.error()));
  // Stored before any writing, so the worker can remove the file if a later step fails.
  part.part = std::move(*created);
  platform::OutputFile& file = part.part.file();
  zip::ZipWriter writer(file);
  std::vector<uint8_t> buffer(kZipReadSize);
  ZipCopyHooks hooks;
  hooks.after_read = [&](size_t length) -> Result<void> {
    shared.bytes_read.fetch_add(length, std::memory_order_relaxed);
    return {};
  };
  // Gives the abort flag a check after every block of up to 64 KiB, so a large file stops early.
  hooks.after_block = [&](uint64_t, uint64_t) { return check_abort(shared); };
  for (const InputEntry& entry : job.entries) {
    MORVEK_ASSIGN_OR_RETURN(auto source, open_zip_source(shared.fs, entry, part.skipped));
    // A skipped source stays in `job.entries`; the Merger subtracts the skipped records when
    // counting files.
    if (!source) continue;
    zip::EntryOptions options = shared.options;
    // The level's own time is the fallback when the source's time cannot be had.
    options.modified = zip_source_time(shared.fs, entry, options.modified);
    if (auto started = writer.start_file(entry.name, options); !started) {
      return std::unexpected(ArchiveError::zip(started.error().detail()));
    }
    // Checked once per file as well, so a job made of many empty files still notices the abort.
    MORVEK_TRY(check_abort(shared));
    MORVEK_ASSIGN_OR_RETURN(const uint64_t bytes, copy_zip_source(*source, writer, buffer, hooks));
    part.bytes += bytes;
  }
  if (auto finished = writer.finish(); !finished) {
    return std::unexpected(ArchiveError::zip(finished.error().detail()));
  }
  if (auto closed = file.close(); !closed) return std::unexpected(ArchiveError(closed.error()));
  return {};
}

void compress_zip_worker(SharedState& shared) {
  // Only stops new jobs from being taken; a job in progress ends through check_abort.
  while (!shared.abort.load(std::memory_order_relaxed)) {
    std::optional<ZipJob> job = take_job(shared);
    if (!job) break;
    PartSuccess part;
    auto written = write_part(shared, *job, part);
    if (written) {
      part.entries = std::move(job->entries);
      shared.channel.send(std::move(part));
    } else {
      part.part.remove();
      shared.channel.send(std::move(written.error()));
    }
  }
  // Must come after the worker's last send, so the receiver cannot see Closed while a result is
  // still unsent.
  shared.channel.leave();
}

// The calling thread's side of the phase.
class Merger {
 public:
  Merger(zip::ZipWriter& output, const ProgressFn& progress, const SharedState& shared,
         uint64_t base, uint64_t total)
      : output_(output), progress_(progress), shared_(shared), base_(base), total_(total) {}

  // A null `part` means a timer tick: progress is reported with the name of the last merged entry.
  Result<void> merge_part(PartSuccess* part) {
    if (part != nullptr) {
      auto merged = copy_part(*part);
      // Removed before the error is checked, so the temporary file goes away on failure too.
      part->part.remove();
      MORVEK_TRY(merged);
      result.bytes += part->bytes;
      // For example, a job of 256 entries with 3 skipped adds 253 files.
      result.files += part->entries.size() - part->skipped.size();
      result.skipped.insert(result.skipped.end(), part->skipped.begin(), part->skipped.end());
      current_ = part->entries.empty() ? std::string() : part->entries.back().name;
    }
    return ask(current_);
  }

  MergedParts result;

 private:
  Result<void> ask(std::string_view current) const {
    // Capped so the reported value never passes the total; with base 100, 950 bytes read and a
    // total of 1000, it reports 1000.
    const uint64_t done = std::min(base_ + shared_.bytes_read.load(std::memory_order_relaxed), total_);
    if (!report(progress_, done, total_, current)) return std::unexpected(ArchiveError::cancelled());
    return {};
  }

  Result<void> copy_part(const PartSuccess& part) {
    // Read through the descriptor it was written with: its name may lead elsewhere by now.
    auto source = zip::FileSource::open_descriptor(part.part.descriptor(), part.part.path());
    if (!source) return std::unexpected(ArchiveError(source.error()));
    auto archive = zip::ZipArchive::open(std::shared_ptr<const zip::ReadSource>(std::move(*source)));
    if (!archive) return std::unexpected(ArchiveError::zip(archive.error().detail()));
    // A part of stored data can be large: progress (and a cancel) every MiB of the copy.
    const std::string_view name = part.entries.empty() ? std::string_view() : part.entries.back().name;
    std::optional<ArchiveError> refused;
    // The callback runs during the copy; the refusal it saw is kept so that a cancel is returned
    // as itself rather than wrapped as a zip error.
    auto copied = output_.copy_all_raw(*archive, [&]() -> Result<void> {
      auto asked = ask(name);
      if (!asked) refused = asked.error();
      return asked;
    });
    if (refused) return std::unexpected(std::move(*refused));
    if (!copied) return std::unexpected(ArchiveError::zip(copied.error().detail()));
    return {};
  }

  zip::ZipWriter& output_;
  const ProgressFn& progress_;
  const SharedState& shared_;
  uint64_t base_;
  uint64_t total_;
  std::string current_;
};

// One job per batch, numbered in plan order; with `max_files` above 0, a longer batch is
// cut into consecutive jobs of at most that many files.
std::deque<ZipJob> make_jobs(const std::vector<std::vector<InputEntry>>& batches, size_t max_files) {
  std::deque<ZipJob> jobs;
  for (const std::vector<InputEntry>& batch : batches) {
    const size_t step = max_files > 0 ? max_files : batch.size();
    for (size_t first = 0; first < batch.size(); first += step) {
      const auto begin = batch.begin() + static_cast<std::ptrdiff_t>(first);
      const auto end = batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), first + step));
      jobs.push_back({jobs.size(), std::vector<InputEntry>(begin, end)});
    }
  }
  return jobs;
}

bool is_cancelled_read(const ArchiveError& error) {
  return error.kind() == ErrorKind::Io && error.io() &&
         error.io()->kind() == platform::IoErrorKind::Interrupted;
}

}  // namespace

Result<MergedParts> run_zip_workers(const std::vector<std::vector<InputEntry>>& batches,
                                    zip::ZipWriter& output, const platform::SharedFolder& folder,
                                    const std::filesystem::path& output_path,
                                    const zip::EntryOptions& level_options, uint64_t base,
                                    uint64_t total, const ProgressFn& progress,
                                    const platform::FileSystem& fs) {
  // Only encrypted output cuts batches by file count.
  std::deque<ZipJob> jobs = make_jobs(batches, level_options.password ? kEncryptedJobFiles : 0);
  const unsigned processors = std::max(platform::processor_count(), 1u);
  // Never more threads than jobs; with no jobs no thread starts and the receive loop does not run.
  const size_t threads = std::min<size_t>({processors, kMaxZipWorkers, jobs.size()});
  const size_t job_count = jobs.size();
  SharedState shared(threads, folder, output_path, level_options, fs);
  shared.queue = std::move(jobs);

  std::optional<ArchiveError> recorded;
  // Only the first error is kept; errors that follow from the abort it raises are dropped.
  auto record = [&](ArchiveError error) {
    if (recorded) return;
    recorded = std::move(error);
    shared.abort.store(true, std::memory_order_relaxed);
  };

  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      workers.emplace_back([&shared] { compress_zip_worker(shared); });
    } catch (const std::system_error& error) {
      // The workers that did start see the flag; the missing ones never send.
      record(ArchiveError(platform::IoError::custom(platform::IoErrorKind::Other, error.what())));
      // One leave for each thread that never started, so the channel can still close.
      for (size_t missing = i; missing < threads; ++missing) shared.channel.leave();
      break;
    }
  }

  Merger merger(output, progress, shared, base, total);
  size_t received = 0;
  auto deadline = std::chrono::steady_clock::now() + kProgressInterval;
  // Ends when every job has answered, or when all workers have left; after an abort, jobs still
  // queued are never taken and never answer.
  while (received < job_count) {
    std::optional<PartResult> result;
    const auto status = shared.channel.receive(deadline, result);
    if (status == ResultChannel::Status::Closed) break;
    if (status == ResultChannel::Status::TimedOut) {
      // After an error no more progress is asked for; the loop only drains what is still coming.
      if (!recorded) {
        if (auto asked = merger.merge_part(nullptr); !asked) record(asked.error());
      }
      deadline = std::chrono::steady_clock::now() + kProgressInterval;
      continue;
    }
    ++received;
    deadline = std::chrono::steady_clock::now() + kProgressInterval;
    if (auto* failure = std::get_if<ArchiveError>(&*result)) {
      // An interrupted read comes from the abort flag or a cancelled read, and is reported as a
      // plain cancel.
      record(is_cancelled_read(*failure) ? ArchiveError::cancelled() : std::move(*failure));
      continue;
    }
    auto& part = std::get<PartSuccess>(*result);
    if (recorded) {
      // After an error, successful parts are deleted unmerged.
      part.part.remove();
      continue;
    }
    if (auto merged = merger.merge_part(&part); !merged) record(merged.error());
  }
  // Waits for every worker, so none still touches `shared` when this function returns.
  workers.clear();  // joins
  if (recorded) return std::unexpected(std::move(*recorded));
  return std::move(merger.result);
}

}  // namespace morvek
