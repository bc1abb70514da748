// Writing 7z archives: compress_7z and the pieces the block workers share with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/format.h"
#include "core/common/progress.h"
#include "core/sevenzip/sevenzip_archive_writer.h"
#include "core/sevenzip/sevenzip_error.h"
#include "core/write/inputs.h"
#include "platform/file_system.h"
#include "platform/staged_output.h"

namespace morvek {

// The planner's parameters for 7z: batches of at most 16 MiB, large files from 128 MiB.
inline constexpr uint64_t kSevenZipBatchLimit = uint64_t{16} << 20;
inline constexpr uint64_t kSevenZipLargeThreshold = uint64_t{128} << 20;

// The coders of a level: Copy at Store, LZMA2 at the level's settings otherwise
// (multi-threaded with `threads` of 2 or more), with AES-256 in front when `password` is
// not empty (a fresh salt and IV, and its key derived, at every call). Errors: Io when the
// random generator fails.
Result<sevenzip::MethodList> methods_for_level(CompressionLevel level, std::string_view password,
                                               uint32_t threads);

// The thread count of a run: 1 when the processor count is unknown, else at most 4 at Max
// and 8 at other levels.
uint32_t sevenzip_thread_count(CompressionLevel level);

// Writes `entries` as a 7z archive at `output`: folders first,
// then the stored files, then the large files (each its own 7z folder, written on this
// thread), then the batches as solid blocks encoded by worker threads in the order they
// finish. An empty `password` means none; `encrypt_names` with a password also encrypts
// the header. Inputs that vanished, lack permission or are held open are skipped and
// listed. Progress and cancellation as the engine's contract says: (0, total, name)
// before each folder, (sum, total, name) before each stored or large file and inside it
// after every MiB encoded (and every 50 ms while its coder waits for its threads), every
// block and every 50 ms in the batch phase (every MiB copied at Store), and
// (total, total, "") at the end. The archive is written under a temporary name beside
// `output` and renamed over it (replacing a regular file) once complete and confirmed by
// the last progress call. Errors: Io (naming `output` for its own failures, also when it
// is a link or not a regular file), Cancelled, a planner error, SevenZip; after an error
// no temporary file stays and `output` is untouched. Runs on the caller's thread (plus
// its workers).
Result<OperationStats> compress_7z(const std::vector<InputEntry>& entries,
                                   const std::filesystem::path& output, CompressionLevel level,
                                   std::string_view password, bool encrypt_names,
                                   const ProgressFn& progress,
                                   const platform::FileSystem& fs = platform::real_file_system());

// The same into `out`, a temporary file standing for the output out.beside(): written and
// confirmed by the last progress call, but moved nowhere (the caller decides).
Result<OperationStats> compress_7z(const std::vector<InputEntry>& entries,
                                   platform::TemporaryFile& out, CompressionLevel level,
                                   std::string_view password, bool encrypt_names,
                                   const ProgressFn& progress,
                                   const platform::FileSystem& fs = platform::real_file_system());

// Adds one stored or large file with its data, asking `progress` (sum + bytes encoded,
// total, name) as its coder goes. Gives its size when written, none when it was skipped
// (appended to `skipped`), or the error (Cancelled when `progress` said no).
Result<std::optional<uint64_t>> write_7z_entry(sevenzip::SevenZipArchiveWriter& writer,
                                               const InputEntry& entry,
                                               std::vector<SkippedFile>& skipped, uint64_t sum,
                                               uint64_t total, const ProgressFn& progress,
                                               const platform::FileSystem& fs);

// An input file as the 7z writer's data source, read through an 8 KiB buffer.
class InputFileReader final : public codec::ByteReader {
 public:
  explicit InputFileReader(platform::InputFile file) : file_(std::move(file)), reader_(file_) {}
  InputFileReader(const InputFileReader&) = delete;
  InputFileReader& operator=(const InputFileReader&) = delete;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    return reader_.read(out);
  }

 private:
  platform::InputFile file_;
  platform::BufferedFileReader reader_;
};

}  // namespace morvek
