// compress_archive: one archive of any writable format from the user's selection, handed
// to the writer of its format and optionally cut into volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/format.h"
#include "core/common/progress.h"

namespace morvek::app {

struct CompressRequest {
  std::vector<std::filesystem::path> inputs;  // the selection, in the user's order
  std::filesystem::path output;
  Format format = Format::Zip;
  CompressionLevel level = CompressionLevel::Balanced;
  std::optional<std::string> password;  // absent or empty: no encryption
  bool encrypt_names = false;           // 7z with a password: the header is encrypted too
  std::optional<uint64_t> volume_size;  // absent or 0: one file
};

// Checks and writes, stopping at the first failure:
//   1. a read-only format (rar, zst, tar.zst): ReadOnlyFormat with its dotted name;
//   2. a password with a format other than zip and 7z: Unsupported
//      "<dotted name> no soporta contraseña";
//   3. collect_inputs (NothingSelected, PathNotFound, Io);
//   4. an output that is one of the inputs (the same file, hard links included) or lies
//      inside a selected folder (after links are resolved): Io;
//   5. gz, xz and bz2 take exactly one file: GzipMulti otherwise;
//   6. an output that is a link or not a regular file (platform::check_output_target),
//      and with a volume size, a volume set already under the output's name
//      (existing_volume_set): Io;
//   7. the output's folder and every missing one above it are created (Io);
//   8. the format's writer, which puts the archive in place only when it is complete;
//   9. with a volume size above 0, the archive is written beside the output under a
//      temporary name and split_open_archive cuts it, through its descriptor, into volumes
//      named after the output, after which the temporary goes; an archive that fits in one
//      volume is then moved to the output.
// A refusal, a failure or a cancel leaves no file of this run behind and never empties,
// replaces or removes what was at the output. The stats' output is the archive, or its
// first volume when it was split. Runs on the calling thread (the writers start their own
// workers); `progress` is asked only there.
Result<OperationStats> compress_archive(const CompressRequest& request,
                                        const ProgressFn& progress);

}  // namespace morvek::app
