// The parallel writer of tar.gz and tar.bz2: the stream is cut into 8 MiB chunks and
// each chunk becomes a complete gzip member or bzip2 stream of its own, compressed on a
// worker thread and written in chunk order.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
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
// miembros"). Thread-safe.
std::expected<std::vector<uint8_t>, platform::IoError> compress_member(
    StreamCodec codec, CompressionLevel level, std::span<const uint8_t> chunk);

// Everything written goes into 8 MiB chunks; each full chunk moves to a new worker thread
// that runs compress_member, and while more workers are pending than min(processors, 8)
// (read when the writer is made; 1 when unknown) the oldest is joined and its member
// appended to `output`. finish() starts a worker for the last, shorter chunk, joins every
// worker oldest first, then finishes `output`. The bytes written therefore depend only on
// the data, never on the processor count or the workers' timing. A worker's failure is
// returned by the write or finish that joins it. Dropping the writer waits for the workers
// still running and throws their results away. Used from one thread; `output` must
// outlive the writer.
class MemberWriter final : public codec::ByteWriter {
 public:
  MemberWriter(codec::ByteWriter& output, StreamCodec codec, CompressionLevel level);
  ~MemberWriter() override;
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;

  size_t pending_limit() const { return pending_limit_; }

 private:
  // What a worker hands back when joined: its member and the chunk's buffer, which the
  // next chunk reuses (a fresh 8 MiB buffer costs the calling thread its page faults).
  struct MemberResult {
    std::optional<std::expected<std::vector<uint8_t>, platform::IoError>> member;
    std::vector<uint8_t> chunk;
  };
  struct Worker {
    std::thread thread;
    std::unique_ptr<MemberResult> result;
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
};

}  // namespace morvek
