// The one entry point for reading an archive's contents: extracting, testing, writing one
// entry, and listing. Works for every format by the archive's name; volume sets
// ("x.zip.001") are joined first.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/common/extract_rules.h"
#include "core/common/listing.h"

namespace morvek {

// Runs `mode` over the archive at `archive` on the caller's thread (a zip's AES keys and
// 7z's decoders may use threads of their own that end with the run). `password` empty means
// none. Progress follows each format's rules; every reader ends a run with
// (total, total, ""), whose no still cancels. Checks, in order: the format from the name
// (Unsupported), the archive exists and is no folder (PathNotFound) but a regular file
// (Io: a FIFO or device is never opened), the destination of Extract is created (Io; a
// link standing as its last component is refused with Io, and from then on it is held
// open, never looked up by its path again), a volume set is joined (its errors). No entry is written over a file the run reads (the
// archive, a volume of its set, the joined copy): such an entry fails with Io naming it
// before anything is written. A run that fails or is cancelled takes away again every
// folder it made (the destination's missing levels, folder entries, the folders made for
// a file or for the target) while it is empty and still the folder it made, deepest
// first, reaching each through the folder above it; a folder that was there before, holds
// anything or was replaced meanwhile stays. Returns the counts; `output` is the destination
// (Extract), the target (OneEntry) or the archive actually read (Test).
Result<OperationStats> extract_archive(const std::filesystem::path& archive,
                                       const ExtractMode& mode, std::string_view password = {},
                                       const ProgressFn& progress = {});

// The archive's entries without extracting anything; no progress, no cancelling.
// Errors: Unsupported for an unknown name, Io for a path that is not a regular file (never
// opened), the volume join's errors, and each format's.
Result<ArchiveListing> list_entries(const std::filesystem::path& archive,
                                    std::string_view password = {});

}  // namespace morvek
