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

// From the workers to the writer thread, bounded: a sender waits while it is full. It
// reports itself disconnected once every sender has left.
class BlockChannel {
 public:
  BlockChannel(size_t capacity, size_t senders) : capacity_(capacity), senders_(senders) {}

  void send(BlockMessage message) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return queue_.size() < capacity_; });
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
    space_.notify_one();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<BlockMessage> queue_;
  size_t capacity_;
  size_t senders_;
};

// The LZMA2 threads of a block: one, except for a block of a single file larger than one
// LZMA2 chunk, which is cut into chunks compressed on up to `threads` threads. Such a file
// (16 to 128 MiB) would otherwise keep one core busy long after the others are done.
uint32_t block_threads(const Job& job, uint32_t threads, const platform::FileSystem& fs) {
  if (job.size() != 1 || threads < 2) return 1;
  auto info = fs.metadata(job.front().path, platform::FollowLinks::Yes);
  if (!info || info->size <= codec::kLzma2ChunkSize) return 1;
  const uint64_t chunks = (info->size + codec::kLzma2ChunkSize - 1) / codec::kLzma2ChunkSize;
  return static_cast<uint32_t>(std::min<uint64_t>(threads, chunks));
}

Result<EncodedJob> encode_job(const Job& job, CompressionLevel level, std::string_view password,
                              uint32_t threads,
                              const std::atomic<bool>& abort, std::atomic<uint64_t>& read_counter,
                              const platform::FileSystem& fs) {
  MORVEK_ASSIGN_OR_RETURN(const auto methods,
                          methods_for_level(level, password, block_threads(job, threads, fs)));
  EncodedJob encoded;
  // Inputs are opened one at a time as the encoder reaches them: a batch may hold
  // thousands of small files, more than a process may have open.
  size_t next = 0;
  std::unique_ptr<CheckedFileReader> current;
  std::optional<ArchiveError> failure;
  auto next_input = [&]() -> std::expected<std::optional<sevenzip::BlockInput>, sevenzip::SevenZipError> {
    current.reset();
    for (; next < job.size(); ++next) {
      const InputEntry& entry = job[next];
      auto file = fs.open_input(entry.path);
      if (!file) {
        if (auto skip = skip_or_fail(encoded.skipped, entry.name, file.error()); !skip) {
          failure = skip.error();
          return std::unexpected(sevenzip::SevenZipError::other("entrada"));
        }
        continue;
      }
      auto info = fs.metadata(entry.path, platform::FollowLinks::Yes);
      if (!info) {
        failure = ArchiveError(info.error());
        return std::unexpected(sevenzip::SevenZipError::other("entrada"));
      }
      encoded.input_bytes += info->size;
      // Every read first looks at the abort flag and counts what the last one delivered.
      current = std::make_unique<CheckedFileReader>(
          std::move(*file),
          [&abort, &read_counter, counted = uint64_t{0}](uint64_t delivered) mutable {
            read_counter.fetch_add(delivered - counted, std::memory_order_relaxed);
            counted = delivered;
            return !abort.load(std::memory_order_relaxed);
          },
          1);
      ++next;
      return sevenzip::BlockInput{sevenzip::describe_entry(entry.name, *info), current.get()};
    }
    return std::nullopt;
  };
  auto block = sevenzip::encode_solid_block(methods, next_input);
  if (failure) return std::unexpected(*failure);
  if (!block) return std::unexpected(sevenzip::from_7z_error(block.error()));
  encoded.block = std::move(*block);
  return encoded;
}

}  // namespace

// The body of each worker thread.
void compress_7z_block_worker(JobQueue& queue, const std::atomic<bool>& abort,
                              std::atomic<uint64_t>& read_counter, BlockChannel& channel,
                              CompressionLevel level, std::string_view password,
                              uint32_t threads, const platform::FileSystem& fs) {
  while (!abort.load()) {
    auto job = queue.take();
    if (!job) break;
    auto result = encode_job(*job, level, password, threads, abort, read_counter, fs);
    channel.send({std::move(*job), std::move(result)});
  }
  channel.leave();
}

Result<void> write_7z_blocks(sevenzip::SevenZipArchiveWriter& writer,
                             const std::vector<std::vector<InputEntry>>& batches,
                             CompressionLevel level, std::string_view password, uint32_t threads,
                             uint64_t base, uint64_t total, const ProgressFn& progress,
                             OperationStats& stats, const platform::FileSystem& fs) {
  std::atomic<bool> abort{false};
  std::atomic<uint64_t> read_counter{0};
  JobQueue queue(batches, fs);
  const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, batches.size()));
  BlockChannel channel(workers * kSevenZipBlocksWaitingPerWorker, workers);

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
    return report(progress, std::min(base + read_counter.load(), total), total, last_name);
  };
  auto write_block = [&](const BlockMessage& message) -> Result<void> {
    const EncodedJob& encoded = *message.result;
    if (!encoded.block.entries.empty()) {
      if (auto appended = writer.append_block(encoded.block); !appended) {
        return std::unexpected(sevenzip::from_7z_error(appended.error()));
      }
    }
    bytes += encoded.input_bytes;
    files += message.job.size() - encoded.skipped.size();
    skipped.insert(skipped.end(), encoded.skipped.begin(), encoded.skipped.end());
    if (!message.job.empty()) last_name = message.job.back().name;
    return {};
  };

  {
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < workers; ++i) {
      pool.emplace_back(compress_7z_block_worker, std::ref(queue), std::cref(abort),
                        std::ref(read_counter), std::ref(channel), level, password, threads,
                        std::cref(fs));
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
