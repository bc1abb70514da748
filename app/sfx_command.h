// The page's `create_sfx` command: a self-extracting executable made of the self-extractor
// program ("kordel" in the program's resources), an archive's bytes unchanged and the
// trailer that tells the program where the archive lies (core/common/sfx_trailer.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/command_args.h"
#include "app/dispatcher.h"
#include "core/common/archive_error.h"
#include "core/common/progress.h"

namespace morvek::app {

// The self-extractor's file name as resource_path looks it up.
inline constexpr std::string_view kStubFileName = "kordel";

// The bare text create_sfx answers when no self-extractor is found beside the program:
// it names the file and the build command that makes it.
std::string missing_stub_message();

// Writes `output` as the stub's bytes (S of them), the archive's bytes (L) and the
// trailer, and answers S + L + 32. The file is made under a temporary name beside `output`
// with mode 0755 and renamed over it once complete, so a failure or a cancel leaves
// neither a partial file nor a change to a file that was there. Progress: (copied, L or 1
// when L is 0, the archive's file name) after every MiB, then (total, total, "").
//
// Errors, in the order they are checked, before anything is created:
//   Unsupported "un conjunto de volúmenes ..." for a volume name ("x.zip.001");
//   Unsupported carrying the archive path when its name has no known format;
//   PathNotFound (the stub path) when the stub is missing or no regular file;
//   PathNotFound (the archive path) likewise for the archive;
//   Io naming the output when it is the archive or the stub (any spelling, link or hard
//   link), or when it may not be written there (a link, a folder, a device).
// Then: Io for a copy, read or write failure, and when the archive's size changed while it
// was copied (the stub would refuse the file); Cancelled when `progress` says no.
Result<uint64_t> write_sfx(const std::filesystem::path& stub, const std::filesystem::path& archive,
                           const std::filesystem::path& output, const ProgressFn& progress);

// Finds the stub (resource_path of the program folder); without one, the call is refused
// with missing_stub_message() and the cancel flag stays as it is. The work runs write_sfx
// with emit_progress and answers the OperationResult: output, files 1, dirs 0, bytes_in
// the archive's size read after the writing (0 when unreadable), bytes_out S + L + 32.
std::expected<PreparedWork, std::string> prepare_create_sfx(CommandContext& context,
                                                            const CommandArgs& args);

}  // namespace morvek::app
