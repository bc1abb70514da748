#include "core/write/sevenzip_writer_blocks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "core/codec/lzma_raw_encoder.h"
#include "core/write/sevenzip_writer.h"

namespace morvek {
namespace {

using Job = std::vector<InputEntry>;

// A block as a worker hands it over: the encoded block plus what the statistics need.
struct EncodedJob {
  sevenzip::EncodedBlock block;
  uint64_t input_bytes = 0;
  std::vector<SkippedFile> skipped;
};

struct BlockMessage {
  Job job;
  Result<EncodedJob> result;
};

// The batches still to encode, largest first (plan order among equals): a big batch
// taken last would keep the phase running on one worker after the others are done.
class JobQueue {
 public:
  JobQueue(const std::vector<Job>& jobs, const platform::FileSystem& fs) {
    std::vector<std::pair<uint64_t, const Job*>> sized;
    for (const Job& job : jobs) {
      uint64_t bytes = 0;
      for (const InputEntry& entry : job) {
        if (auto info = fs.metadata(entry.path, platform::FollowLinks::Yes)) bytes += info->size;
      }
      sized.emplace_back(bytes, &job);
    }
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [bytes, job] : sized) jobs_.push_back(*job);
  }
  std::optional<Job> take() {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mutex_;
  std::deque<Job> jobs_;
};

uint64_t packed_bytes(const BlockMessage& message) {
  return message.result ? message.result->block.packed.size() : 0;
}

// From the workers to the writer thread, bounded in packed bytes: a sender waits while
// its block would take what waits past the limit (a block alone always passes). It
// reports itself disconnected once every sender has left.
class BlockChannel {
 public:
  BlockChannel(uint64_t capacity, size_t senders) : capacity_(capacity), senders_(senders) {}

  void send(BlockMessage message) {
    const uint64_t bytes = packed_bytes(message);
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return queue_.empty() || waiting_ + bytes <= capacity_; });
    waiting_ += bytes;
    queue_.push_back(std::move(message));
    ready_.notify_one();
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --senders_;
    ready_.notify_one();
  }

  struct Timeout {};
  struct Disconnected {};
  std::variant<BlockMessage, Timeout, Disconnected> receive_until(
      std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0; })) {
      return Timeout{};
    }
    if (queue_.empty()) return Disconnected{};
    BlockMessage message = std::move(queue_.front());
    queue_.pop_front();
    waiting_ -= packed_bytes(message);
    space_.notify_all();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<BlockMessage> queue_;
  uint64_t capacity_;
  uint64_t waiting_ = 0;
  size_t senders_;
};

// The LZMA2 threads of a block: one, except for a block of a single file larger than one
// LZMA2 chunk, which is cut into chunks compressed on up to `threads` threads as far as
// the phase's thread budget allows. Such a file (16 to 128 MiB) would otherwise keep one
// core busy long after the others are done.
uint32_t block_threads(const Job& job, uint32_t threads, const platform::FileSystem& fs) {
  if (job.size() != 1 || threads < 2) return 1;
  auto info = fs.metadata(job.front().path, platform::FollowLinks::Yes);
  if (!info || info->size <= codec::kLzma2ChunkSize) return 1;
  const uint64_t chunks = (info->size + codec::kLzma2ChunkSize - 1) / codec::kLzma2ChunkSize;
  return static_cast<uint32_t>(std::min<uint64_t>(threads, chunks));
}

// The inputs of one job, opened one at a time as the encoder reaches them: a batch may
// hold thousands of small files, more than a process may have open.
class JobInputs {
 public:
  JobInputs(const Job& job, const platform::FileSystem& fs, const std::atomic<bool>* abort)
      : job_(job), fs_(fs), abort_(abort) {}

  // The provider for encode_solid_block and add_block.
  std::expected<std::optional<sevenzip::BlockInput>, sevenzip::SevenZipError> next() {
    current_.reset();
    for (; next_ < job_.size(); ++next_) {
      if (abort_ && abort_->load(std::memory_order_relaxed)) {
        return std::unexpected(sevenzip::SevenZipError::io_failure(cancelled_read_error()));
      }
      const InputEntry& entry = job_[next_];
      auto file = fs_.open_input(entry.path);
      if (!file) {
        if (auto skip = skip_or_fail(skipped_, entry.name, file.error()); !skip) {
          return fail(skip.error());
        }
        continue;
      }
      auto info = fs_.metadata(entry.path, platform::FollowLinks::Yes);
      if (!info) return fail(ArchiveError(info.error()));
      input_bytes_ += info->size;
      current_ = std::make_unique<InputFileReader>(std::move(*file));
      name_ = entry.name;
      ++next_;
      return sevenzip::BlockInput{sevenzip::describe_entry(entry.name, *info), current_.get()};
    }
    return std::nullopt;
  }

  // An error of the inputs themselves (not of reading or encoding them), which the
  // block's result must carry unchanged.
  const std::optional<ArchiveError>& failure() const { return failure_; }
  uint64_t input_bytes() const { return input_bytes_; }
  std::vector<SkippedFile>& skipped() { return skipped_; }
  // The archive name of the input being read.
  const std::string& name() const { return name_; }

 private:
  std::unexpected<sevenzip::SevenZipError> fail(ArchiveError error) {
    failure_ = std::move(error);
    return std::unexpected(sevenzip::SevenZipError::other("entrada"));
  }

  const Job& job_;
  const platform::FileSystem& fs_;
  const std::atomic<bool>* abort_;
  size_t next_ = 0;
  std::unique_ptr<InputFileReader> current_;
  std::string name_;
  std::optional<ArchiveError> failure_;
  uint64_t input_bytes_ = 0;
  std::vector<SkippedFile> skipped_;
};

// What the phase's workers share.
struct WorkerShared {
  JobQueue& queue;
  BlockChannel& channel;
  codec::ThreadBudget& budget;
  const std::atomic<bool>& abort;
  std::atomic<uint64_t>& encoded;  // bytes all workers have encoded
  CompressionLevel level;
  std::string_view password;
  uint32_t threads;
  const platform::FileSystem& fs;
};

Result<EncodedJob> encode_job(const Job& job, WorkerShared& shared) {
  MORVEK_ASSIGN_OR_RETURN(
      const auto methods,
      methods_for_level(shared.level, shared.password, block_threads(job, shared.threads, shared.fs)));
  JobInputs inputs(job, shared.fs, &shared.abort);
  uint64_t counted = 0;
  codec::EncodeControl control;
  control.budget = &shared.budget;
  control.monitor = [&](uint64_t encoded) {
    shared.encoded.fetch_add(encoded - counted, std::memory_order_relaxed);
    counted = encoded;
    return !shared.abort.load(std::memory_order_relaxed);
  };
  auto block = sevenzip::encode_solid_block(methods, [&] { return inputs.next(); }, control);
  if (inputs.failure()) return std::unexpected(*inputs.failure());
  if (!block) return std::unexpected(sevenzip::from_7z_error(block.error()));
  uint64_t block_bytes = 0;
  for (const sevenzip::FileEntry& entry : block->entries) block_bytes += entry.size;
  shared.encoded.fetch_add(block_bytes - counted, std::memory_order_relaxed);
  EncodedJob encoded;
  encoded.block = std::move(*block);
  encoded.input_bytes = inputs.input_bytes();
  encoded.skipped = std::move(inputs.skipped());
  return encoded;
}

// The body of each worker thread. Its own thread goes to the budget when it runs out of
// jobs, for the one-file blocks still being encoded.
void compress_7z_block_worker(WorkerShared& shared) {
  while (!shared.abort.load()) {
    auto job = shared.queue.take();
    if (!job) break;
    auto result = encode_job(*job, shared);
    shared.channel.send({std::move(*job), std::move(result)});
  }
  shared.budget.give_back();
  shared.channel.leave();
}

// Level Store: each batch copied straight into the archive, in plan order.
Result<void> write_copy_blocks(sevenzip::SevenZipArchiveWriter& writer,
                               const std::vector<Job>& batches, std::string_view password,
                               uint64_t base, uint64_t total, const ProgressFn& progress,
                               OperationStats& stats, const platform::FileSystem& fs) {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<SkippedFile> skipped;
  for (const Job& job : batches) {
    MORVEK_ASSIGN_OR_RETURN(const auto methods,
                            methods_for_level(CompressionLevel::Store, password, 1));
    JobInputs inputs(job, fs, nullptr);
    bool cancelled = false;
    codec::EncodeControl control;
    if (progress) {
      control.monitor = [&](uint64_t copied) {
        if (report(progress, std::min(base + bytes + copied, total), total, inputs.name())) {
          return true;
        }
        cancelled = true;
        return false;
      };
    }
    auto added = writer.add_block(methods, [&] { return inputs.next(); }, control);
    if (cancelled) return std::unexpected(ArchiveError::cancelled());
    if (inputs.failure()) return std::unexpected(*inputs.failure());
    if (!added) return std::unexpected(sevenzip::from_7z_error(added.error()));
    files += job.size() - inputs.skipped().size();
    bytes += inputs.input_bytes();
    skipped.insert(skipped.end(), inputs.skipped().begin(), inputs.skipped().end());
    if (!report(progress, std::min(base + bytes, total), total, job.back().name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
  }
  stats.files += files;
  stats.bytes_in += bytes;
  stats.skipped.insert(stats.skipped.end(), skipped.begin(), skipped.end());
  return {};
}

}  // namespace

Result<void> write_7z_blocks(sevenzip::SevenZipArchiveWriter& writer,
                             const std::vector<std::vector<InputEntry>>& batches,
                             CompressionLevel level, std::string_view password, uint32_t threads,
                             uint64_t base, uint64_t total, const ProgressFn& progress,
                             OperationStats& stats, const platform::FileSystem& fs) {
  if (level == CompressionLevel::Store) {
    return write_copy_blocks(writer, batches, password, base, total, progress, stats, fs);
  }
  std::atomic<bool> abort{false};
  std::atomic<uint64_t> encoded{0};
  JobQueue queue(batches, fs);
  const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, batches.size()));
  BlockChannel channel(kSevenZipWaitingBlockBytes, workers);
  // Each worker encodes with a thread of its own; the rest may go to LZMA2 helpers.
  codec::ThreadBudget budget(threads > workers ? static_cast<uint32_t>(threads - workers) : 0);
  WorkerShared shared{queue, channel, budget, abort, encoded, level, password, threads, fs};

  std::optional<ArchiveError> first_error;
  std::string last_name;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<SkippedFile> skipped;
  auto record = [&](ArchiveError error) {
    if (!first_error) first_error = std::move(error);
    abort.store(true);
  };
  auto ask_progress = [&]() -> bool {
    return report(progress, std::min(base + encoded.load(), total), total, last_name);
  };
  auto write_block = [&](const BlockMessage& message) -> Result<void> {
    const EncodedJob& job = *message.result;
    if (!job.block.entries.empty()) {
      if (auto appended = writer.append_block(job.block); !appended) {
        return std::unexpected(sevenzip::from_7z_error(appended.error()));
      }
    }
    bytes += job.input_bytes;
    files += message.job.size() - job.skipped.size();
    skipped.insert(skipped.end(), job.skipped.begin(), job.skipped.end());
    if (!message.job.empty()) last_name = message.job.back().name;
    return {};
  };

  {
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < workers; ++i) {
      pool.emplace_back(compress_7z_block_worker, std::ref(shared));
    }
    for (size_t received = 0; received < batches.size();) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(kSevenZipProgressIntervalMs);
      auto got = channel.receive_until(deadline);
      if (std::holds_alternative<BlockChannel::Disconnected>(got)) break;
      if (std::holds_alternative<BlockChannel::Timeout>(got)) {
        if (!first_error && !ask_progress()) record(ArchiveError::cancelled());
        continue;
      }
      ++received;
      BlockMessage& message = std::get<BlockMessage>(got);
      if (first_error) continue;
      if (!message.result) {
        const ArchiveError& error = message.result.error();
        const bool interrupted = error.io() && error.io()->kind() == platform::IoErrorKind::Interrupted;
        record(interrupted ? ArchiveError::cancelled() : error);
        continue;
      }
      if (auto written = write_block(message); !written) {
        record(written.error());
        continue;
      }
      if (!ask_progress()) record(ArchiveError::cancelled());
    }
  }  // the workers have ended here
  if (first_error) return std::unexpected(*first_error);
  stats.files += files;
  stats.bytes_in += bytes;
  stats.skipped.insert(stats.skipped.end(), skipped.begin(), skipped.end());
  return {};
}

}  // namespace morvek
