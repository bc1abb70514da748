// The parallel writer of tar.gz and tar.bz2: the stream is cut into 8 MiB chunks and
// each chunk becomes a complete gzip member or bzip2 stream of its own, compressed on a
// worker thread and written in chunk order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/codec/stream_codec.h"
#include "core/common/format.h"
#include "platform/io_error.h"

namespace morvek {

inline constexpr size_t kMemberChunkSize = 8 * 1024 * 1024;

// A complete gzip member (mtime 0, no name, Deflate level by `level`) or bzip2 stream
// (block size by `level`) of `chunk`. Xz and Zstd are refused ("este flujo no va por
// miembros"). A bzip2 stream stops with "cancelado" (Interrupted) within a MiB of input
// once `stop` is raised; a gzip member is made in one piece. Thread-safe.
std::expected<std::vector<uint8_t>, platform::IoError> compress_member(
    StreamCodec codec, CompressionLevel level, std::span<const uint8_t> chunk,
    const std::atomic<bool>* stop = nullptr);

// Everything written goes into 8 MiB chunks; each full chunk moves to a new worker thread
// that runs compress_member, and while more workers are pending than min(processors, 8)
// (read when the writer is made; 1 when unknown) the oldest is joined and its member
// appended to `output`. finish() starts a worker for the last, shorter chunk, joins every
// worker oldest first, then finishes `output`. The bytes written therefore depend only on
// the data, never on the processor count or the workers' timing. A worker's failure is
// returned by the write or finish that joins it. While a join waits, the poll is asked
// (BackgroundWriter); the backlog is the chunk being filled and the chunks of the workers
// still compressing. Dropping the writer unfinished does not wait for the workers: they
// are told to stop (a bzip2 worker stops within a MiB of input, a gzip worker ends its
// member) and left to end on their own, their results thrown away; they touch nothing
// but what they share with the writer, which they keep alive. Used from one thread;
// `output` must outlive the writer.
class MemberWriter final : public codec::BackgroundWriter {
 public:
  MemberWriter(codec::ByteWriter& output, StreamCodec codec, CompressionLevel level);
  ~MemberWriter() override;
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;
  uint64_t backlog() const override;

  size_t pending_limit() const { return pending_limit_; }

 private:
  // What the writer shares with its workers; each worker holds it, so that it outlives a
  // writer dropped early.
  struct Shared {
    std::mutex mutex;
    std::condition_variable worker_finished;
    std::atomic<bool> stop = false;  // raised when the writer is dropped unfinished
  };
  // What a worker hands back when joined: its member and the chunk's buffer, which the
  // next chunk reuses (a fresh 8 MiB buffer costs the calling thread its page faults).
  // Written by the worker under the shared mutex when it ends (`finished`), read by the
  // calling thread after that.
  struct MemberResult {
    std::optional<std::expected<std::vector<uint8_t>, platform::IoError>> member;
    std::vector<uint8_t> chunk;
    bool finished = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<MemberResult> result;
    size_t input = 0;  // the bytes of its chunk
  };

  void start_worker();
  std::expected<void, platform::IoError> join_oldest();

  codec::ByteWriter& output_;
  StreamCodec codec_;
  CompressionLevel level_;
  size_t pending_limit_;
  std::vector<uint8_t> chunk_;
  std::vector<std::vector<uint8_t>> spare_chunks_;
  std::deque<Worker> pending_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace morvek
