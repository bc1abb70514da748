// The batch phase of compress_7z: batches of small files encoded as solid blocks by
// worker threads, appended to the archive by the calling thread as they arrive.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/format.h"
#include "core/common/progress.h"
#include "core/sevenzip/sevenzip_archive_writer.h"
#include "core/write/inputs.h"
#include "platform/file_system.h"

namespace morvek {

// Packed bytes of finished blocks that may wait for the writer; a worker whose block
// would pass the limit waits until the writer has taken what waits (a block larger than
// the limit passes alone), so memory does not grow with a backlog.
inline constexpr uint64_t kSevenZipWaitingBlockBytes = uint64_t{64} << 20;
// The longest the writer waits for a block before it asks the ProgressFn again.
inline constexpr uint32_t kSevenZipProgressIntervalMs = 50;

// Encodes `batches` as solid blocks and appends them to `writer`; adds the files, bytes
// and skipped inputs to `stats`. `base` is the bytes already written by the caller.
//
// LZMA2 blocks are encoded in memory on min(threads, batches) workers, largest batch
// first, and appended as they arrive; at most `threads` threads encode at once, the
// LZMA2 threads of one-file blocks larger than an LZMA2 chunk included (they take the
// threads of workers that have run out of batches). The ProgressFn is asked
// (min(base + bytes encoded, total), total, last name) after every block and every 50 ms
// without one. The first error (a worker's, a write failure, or Cancelled) is returned
// after every worker has ended; later blocks are dropped.
//
// Copy blocks (level Store) are copied straight into the archive on the calling thread,
// in plan order, asking the ProgressFn after every MiB and after every block.
//
// Must be called on the thread that owns `writer`.
Result<void> write_7z_blocks(sevenzip::SevenZipArchiveWriter& writer,
                             const std::vector<std::vector<InputEntry>>& batches,
                             CompressionLevel level, std::string_view password, uint32_t threads,
                             uint64_t base, uint64_t total, const ProgressFn& progress,
                             OperationStats& stats, const platform::FileSystem& fs);

}  // namespace morvek
