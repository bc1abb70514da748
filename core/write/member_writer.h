// The parallel writer of tar.gz and tar.bz2: the stream is cut into 8 MiB chunks and
// each chunk becomes a complete gzip member or bzip2 stream of its own, compressed on a
// worker thread and written in chunk order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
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

// The room a member of one chunk may take, for either codec: at least the gzip and bzip2
// bounds of kMemberChunkSize bytes.
size_t member_capacity();

// As compress_member, the member written into the start of `out` (member_capacity()
// bytes), answering its length.
std::expected<size_t, platform::IoError> compress_member_into(
    StreamCodec codec, CompressionLevel level, std::span<const uint8_t> chunk,
    std::span<uint8_t> out, const std::atomic<bool>* stop = nullptr);

// Everything written goes into 8 MiB chunks; each full chunk moves to a new worker thread
// that compresses it (compress_member_into) into a member buffer. At most the pending
// limit, min(processors, 8) (read when the writer is made; 1 when unknown), of members
// are in flight (handed to a worker and not yet appended to `output`): a full chunk waits
// for the oldest to be joined and appended while that many are. Members are appended in
// chunk order, each as soon as it and all before it are done (looked at whenever a chunk
// is handed over), straight from its buffer. finish() hands over the last, shorter chunk,
// joins every worker oldest first, then finishes `output`. The bytes written therefore
// depend only on the data, never on the processor count or the workers' timing. A
// worker's failure is returned by the write or finish that joins it.
//
// Memory: chunk and member buffers are kept and reused, never freed while the writer
// lives: at most pending limit + 1 chunks (one per member in flight and the one being
// filled) and pending limit member buffers of member_capacity() bytes, whose pages are
// touched only as far as the largest member they held. With L the pending limit that is
// at most (L + 1) × 8 MiB + L × member_capacity(), besides the codec's own state per
// worker.
//
// While a join waits, the poll is asked (BackgroundWriter); the backlog is the chunk being
// filled and the chunks of the workers still compressing. Dropping the writer unfinished
// does not wait for the workers: they are told to stop (a bzip2 worker stops within a MiB
// of input, a gzip worker ends its member) and left to end on their own, their results
// thrown away; they touch nothing but what they share with the writer, which they keep
// alive. Used from one thread; `output` must outlive the writer.
class MemberWriter final : public codec::BackgroundWriter {
 public:
  // How a worker turns a chunk into a member at the start of `out` (member_capacity()
  // bytes), answering its length; called on the workers, at once.
  using CompressFn = std::function<std::expected<size_t, platform::IoError>(
      std::span<const uint8_t> chunk, std::span<uint8_t> out, const std::atomic<bool>* stop)>;

  MemberWriter(codec::ByteWriter& output, StreamCodec codec, CompressionLevel level);
  // With a compressor and pending limit (at least 1) of the caller's, for tests.
  MemberWriter(codec::ByteWriter& output, CompressFn compress, size_t pending_limit);
  ~MemberWriter() override;
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;
  uint64_t backlog() const override;

  size_t pending_limit() const { return pending_limit_; }

  // The chunk and member buffers made so far.
  struct Buffers {
    size_t chunks = 0;
    size_t members = 0;
  };
  Buffers buffers_made() const { return made_; }

 private:
  // What the writer shares with its workers; each worker holds it, so that it outlives a
  // writer dropped early.
  struct Shared {
    std::mutex mutex;
    std::condition_variable worker_finished;
    std::atomic<bool> stop = false;  // raised when the writer is dropped unfinished
  };
  // One member in flight: the buffer its worker writes the member into, and what the
  // worker hands back when it ends (under the shared mutex, `finished` then set): the
  // member's length or failure, and the chunk's buffer for the next chunks.
  struct MemberResult {
    std::unique_ptr<uint8_t[]> member;
    std::optional<std::expected<size_t, platform::IoError>> size;
    std::vector<uint8_t> chunk;
    bool finished = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<MemberResult> result;
    size_t input = 0;  // the bytes of its chunk
  };

  std::expected<void, platform::IoError> hand_over();
  void start_worker();
  std::vector<uint8_t> take_chunk();
  std::unique_ptr<uint8_t[]> take_member_buffer();
  bool oldest_finished() const;
  std::expected<void, platform::IoError> join_oldest();

  codec::ByteWriter& output_;
  CompressFn compress_;
  size_t pending_limit_;
  size_t capacity_ = member_capacity();
  std::vector<uint8_t> chunk_;
  std::vector<std::vector<uint8_t>> spare_chunks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_members_;
  std::deque<Worker> pending_;
  Buffers made_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace morvek
