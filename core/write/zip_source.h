// One source file into a zip entry: the steps the calling thread of compress_zip and its
// workers share (open under the skip rule, time, copy in 64 KiB reads).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/write/inputs.h"
#include "core/zip/archive_writer.h"
#include "platform/file_system.h"

namespace morvek {

inline constexpr size_t kZipReadSize = 64 * 1024;

// Opens `entry`'s source. A failure the skip rule lists adds a record to `skipped` and
// gives none; any other is Io.
Result<std::optional<platform::InputFile>> open_zip_source(const platform::FileSystem& fs,
                                                           const InputEntry& entry,
                                                           std::vector<SkippedFile>& skipped);

// The entry time of a source: its last-write time in local DOS form, else `fallback`.
zip::DosDateTime zip_source_time(const platform::FileSystem& fs, const InputEntry& entry,
                                 zip::DosDateTime fallback);

struct ZipCopyHooks {
  // Right after each read, with its length (0 for the last read), before the block is
  // written. May stop the copy with an error.
  std::function<Result<void>(size_t length)> after_read;
  // After each block is written, with the number of reads so far and the bytes so far.
  std::function<Result<void>(uint64_t reads, uint64_t bytes)> after_block;
};

// Copies the open source into the entry `writer` has open, through `buffer`. Gives the
// bytes read. Errors: Io for a failing read, the writer's error for a failing write, or
// what a hook returned.
Result<uint64_t> copy_zip_source(platform::InputFile& file, zip::ZipWriter& writer,
                                 std::span<uint8_t> buffer, const ZipCopyHooks& hooks);

}  // namespace morvek
