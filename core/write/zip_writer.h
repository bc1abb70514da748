// compress_zip: a new zip archive from the collected inputs. The calling thread writes the
// folders, the stored files and the large files; worker threads compress the batches of
// small files into part archives that the calling thread merges as they arrive
// (zip_workers.h). With a password, helper threads derive the keys of the files the calling
// thread writes ahead of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/format.h"
#include "core/common/progress.h"
#include "core/write/inputs.h"
#include "core/zip/dos_time.h"
#include "platform/file_system.h"
#include "platform/file_time.h"
#include "platform/staged_output.h"

namespace morvek {

inline constexpr uint64_t kZipBatchLimit = 32ull << 20;
inline constexpr uint64_t kZipLargeFileThreshold = 256ull << 20;

// A file time as a DOS date and time in local time (the process's one local_utc_offset);
// none when that local year lies outside 1980..2107.
std::optional<zip::DosDateTime> local_zip_time(platform::FileTime time);

// Writes `entries` into a new zip at `output` at `level`; with a password every file entry
// is encrypted with WinZip AE-2, AES-256. The archive is written under a temporary name
// beside `output` and renamed over it (replacing a regular file) once complete and
// confirmed by the last progress call.
//
// Progress: asked per folder, before every file the calling thread writes and after every
// 16th read of 64 KiB (every MiB), during the worker phase after every merged part and
// every 50 ms, and finally with (total, total, ""); a no ends the run with Cancelled once
// every worker has stopped. Runs on the caller's thread; every thread it starts has ended
// when it returns.
//
// Errors: Io when the output cannot be created or written, a source cannot be read, or an
// open failure is not one the skip rule lists (vanished, no permission, held open: those
// are listed in the result's skipped), and when `output` is a link or not a regular file
// (platform::check_output_target); Zip for a failure of the zip writer; Cancelled. After
// an error neither the temporary file nor a part file stays, and `output` is untouched.
Result<OperationStats> compress_zip(const std::vector<InputEntry>& entries,
                                    const std::filesystem::path& output, CompressionLevel level,
                                    const std::optional<std::string>& password,
                                    const ProgressFn& progress,
                                    const platform::FileSystem& fs = platform::real_file_system());

// The same into `out`, a temporary file standing for the output out.beside(): the archive
// is written, read back only through out's descriptor, and confirmed by the last progress
// call, but moved nowhere (the caller decides). Its part files go in out's folder; stats'
// output is out.beside(). Errors as above, output checks aside.
Result<OperationStats> compress_zip(const std::vector<InputEntry>& entries,
                                    platform::TemporaryFile& out, CompressionLevel level,
                                    const std::optional<std::string>& password,
                                    const ProgressFn& progress,
                                    const platform::FileSystem& fs = platform::real_file_system());

}  // namespace morvek
