// Tar archives, plain or compressed (tar, tar.gz, tar.xz, tar.bz2), written from the
// collected inputs in list order.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/format.h"
#include "core/common/progress.h"
#include "core/write/inputs.h"
#include "platform/file_system.h"
#include "platform/staged_output.h"

namespace morvek {

// Writes `entries` to `output` as a GNU tar, through the sink of `codec`: none for plain
// tar, Xz for the multi-threaded XZ writer, Gzip or Bzip2 for 8 MiB members compressed in
// parallel (MemberWriter); Zstd is refused with Io "zstd solo se lee". The level is
// ignored for plain tar. The archive is written beside `output` and renamed over it once
// complete and confirmed by the last progress call (BufferedFile).
//
// Folders get a type '5' header (mode 0755, size 0, the name and a '/'); files a type '0'
// header (mode 0644) and their bytes, padded to 512. A file's size is read from the opened
// file and exactly that many bytes are written: a file that shrinks meanwhile is padded
// with zeros, one that grows is cut, so the headers after it stay in place. Times are the
// inputs' last-write times in seconds since 1970 (0 before 1970 or unreadable).
//
// A file that vanished, is unreadable for lack of permission or is held open is skipped
// and listed in `skipped`; any other failure is Io. Progress is (done, total, name) before
// every entry and every 128th read of 8 KiB (every MiB) of a file, for tar.xz also about
// every 50 ms while the encoder's threads hold the writer up (done then leaves out what
// they have not compressed yet), and (total, total, "") at the end; a no ends with
// Cancelled. After a failure nothing of the archive stays and `output` is untouched
// (an output that is a link or not a regular file is refused with Io).
//
// Threads: the sizes for the total are read, and the folders' times and the files up to
// 127 reads of 8 KiB (which meet no check inside their copy) are read whole, ahead of the
// writer by up to min(processors, 4) threads (FilePrefetcher: at most 1024 entries and
// about 8 MiB ahead); larger files are opened and copied on the calling thread, which
// also builds the stream, writes the output (through a 256 KiB buffer) and alone calls
// `progress`. Compression runs on workers (or the XZ library's threads).
//
// Memory, besides `entries` (the caller's): the prefetch window (8 MiB and up to one
// whole file of about 1 MiB per prefetch thread), the 256 KiB output buffer and the
// sink's own: for tar.gz and tar.bz2, with L = min(processors, 8) members in flight,
// (L + 1) × 8 MiB of chunks, L member buffers of about 8 MiB of which only what the
// members reach is touched, and the codec's state per worker; for tar.xz the XZ writer's.
Result<OperationStats> compress_tar(const std::vector<InputEntry>& entries,
                                    const std::filesystem::path& output,
                                    std::optional<StreamCodec> codec, CompressionLevel level,
                                    const ProgressFn& progress,
                                    const platform::FileSystem& fs = platform::real_file_system());

// The same into `out`, a temporary file standing for the output out.beside(): written and
// confirmed by the last progress call, but moved nowhere (the caller decides).
Result<OperationStats> compress_tar(const std::vector<InputEntry>& entries,
                                    platform::TemporaryFile& out,
                                    std::optional<StreamCodec> codec, CompressionLevel level,
                                    const ProgressFn& progress,
                                    const platform::FileSystem& fs = platform::real_file_system());

}  // namespace morvek
