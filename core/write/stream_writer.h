// Single-file streams (.gz, .xz, .bz2) and the pieces every stream writer shares: the
// buffered output file and the codec settings of each compression level.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/stream_codec.h"
#include "core/codec/xz_encoder.h"
#include "core/common/archive_error.h"
#include "core/common/format.h"
#include "core/common/progress.h"
#include "platform/file_system.h"
#include "platform/staged_output.h"

namespace morvek {

// The output file of a writer as the sink under its codec: a temporary file standing for
// the output (platform::TemporaryFile, as a platform::StagedOutput holds one), written
// through a buffer; finish() flushes and closes it, reporting the first failure, and
// size() reads its size through its descriptor. Not thread-safe.
class BufferedFile final : public codec::ByteWriter {
 public:
  explicit BufferedFile(platform::TemporaryFile& out) : out_(out) {}

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    return out_.file().write(data);
  }
  std::expected<void, platform::IoError> finish() override { return out_.file().close(); }

  // The size of the finished file. Io naming the output.
  Result<uint64_t> size() const;

 private:
  platform::TemporaryFile& out_;
};

// The callback of a writer whose compressor works behind its reads (a BackgroundWriter: the
// XZ encoder's threads or the parallel members): done is passed on less the compressor's
// backlog, never below what was passed before, so the bar follows the compression; while
// a write or finish of the compressor waits, its poll asks again with the last done. A no
// is remembered, so that a write or finish the compressor broke off for it becomes
// Cancelled. Without a compressor done is passed on as it comes. The compressor must
// outlive this object, which must not move (the poll refers to it). One thread.
class EncoderProgress {
 public:
  // Until the first call, the poll asks with (0, total, current).
  EncoderProgress(const ProgressFn& progress, codec::BackgroundWriter* background, uint64_t total,
                  std::string_view current);
  ~EncoderProgress();
  EncoderProgress(const EncoderProgress&) = delete;
  EncoderProgress& operator=(const EncoderProgress&) = delete;

  // As a ProgressFn.
  bool operator()(uint64_t done, uint64_t total, std::string_view current);

  // What a failed write or finish of the writer's sink means: Cancelled after a no, else Io.
  ArchiveError failure(const platform::IoError& error) const;

 private:
  bool ask(uint64_t backlog);

  const ProgressFn& progress_;
  codec::BackgroundWriter* background_;
  uint64_t done_ = 0;
  uint64_t total_;
  std::string current_;
  uint64_t passed_ = 0;
  bool said_no_ = false;
};

// Deflate level of gzip members and streams: 0, 1, 6, 9 by level (0 stores).
int deflate_level(CompressionLevel level);

// bzip2 block size in units of 100,000 bytes: 1, 1, 6, 9 by level.
int bzip2_block_size(CompressionLevel level);

// The XZ settings of a level (presets 0, 1, 6, 9 as published, with the hash-chain match
// finder HC4 in the fast modes), 32 MiB blocks, and min(processors, 8) threads (at Max
// min(processors, 4), since each thread needs hundreds of MiB); 1 thread when the
// processor count is unknown (0).
codec::XzSettings xz_settings(CompressionLevel level, unsigned processors);

// Compresses one regular file into a single-file stream at `output`: Gzip (one
// member whose header carries the file's name and modification time), Xz (the
// multi-threaded block writer) or Bzip2. Zstd is refused with ReadOnlyFormat "zst". Progress
// is (0, total, name) before anything is written, after every 16th read of 64 KiB (every
// MiB), for Xz also about every 50 ms while the encoder's threads hold the writer up (done
// then counts what they have compressed), and (total, total, "") at the end, where total
// is the file's size (1 for an empty file); a no ends with Cancelled. Every read, write or
// finish failure is Io; nothing is skipped. The stream is written beside `output` and
// renamed over it once complete and confirmed by the last progress call (BufferedFile);
// after a failure nothing of it stays and `output` is untouched. Runs on the calling
// thread (XZ uses the codec's own).
Result<OperationStats> compress_stream(const std::filesystem::path& input,
                                       const std::filesystem::path& output, StreamCodec codec,
                                       CompressionLevel level, const ProgressFn& progress,
                                       const platform::FileSystem& fs = platform::real_file_system());

// The same into `out`, a temporary file standing for the output out.beside(): written and
// confirmed by the last progress call, but moved nowhere (the caller decides).
Result<OperationStats> compress_stream(const std::filesystem::path& input,
                                       platform::TemporaryFile& out, StreamCodec codec,
                                       CompressionLevel level, const ProgressFn& progress,
                                       const platform::FileSystem& fs = platform::real_file_system());

// Whole seconds since 1970 of the path's last-write time (following links); 0 when it
// cannot be read or is earlier than 1970.
uint64_t unix_mtime_or_zero(const platform::FileSystem& fs, const std::filesystem::path& path);

}  // namespace morvek
