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

// How many finished blocks may wait for the writer per worker; workers that find the
// queue full wait, so memory does not grow with a backlog.
inline constexpr size_t kSevenZipBlocksWaitingPerWorker = 2;
// The longest the writer waits for a block before it asks the ProgressFn again.
inline constexpr uint32_t kSevenZipProgressIntervalMs = 50;

// Encodes `batches` on min(threads, batches) workers, largest batch first, and appends
// each block to `writer` as it arrives; adds the files, bytes and skipped inputs to `stats`. `base` is the bytes
// already written by the caller. The ProgressFn is asked (min(base + bytes read, total),
// total, last name) after every block and every 50 ms without one. The first error (a
// worker's, a write failure, or Cancelled) is returned after every worker has ended;
// later blocks are dropped. Must be called on the thread that owns `writer`.
Result<void> write_7z_blocks(sevenzip::SevenZipArchiveWriter& writer,
                             const std::vector<std::vector<InputEntry>>& batches,
                             CompressionLevel level, std::string_view password, uint32_t threads,
                             uint64_t base, uint64_t total, const ProgressFn& progress,
                             OperationStats& stats, const platform::FileSystem& fs);

}  // namespace morvek
