// The worker phase of compress_zip: the batches of small files are compressed by up to 32
// threads, each job into a part archive beside the output, and the calling thread copies
// every finished part raw into the output as it arrives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/write/inputs.h"
#include "core/zip/archive_writer.h"
#include "platform/file_system.h"
#include "platform/staged_output.h"

namespace morvek {

inline constexpr unsigned kMaxZipWorkers = 32;

struct MergedParts {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<SkippedFile> skipped;
};

// Runs the batches (at least one) as jobs on min(processors, 32, jobs) worker threads (1
// processor when the count is unknown) and merges the parts into `output` in the order
// they finish. A job is one batch; with a password (every file then costs a key
// derivation), a batch of more than 256 files is cut into consecutive jobs of at most 256.
// Jobs are numbered from 0 in plan order; job N writes its part file
// "<output name>.parteN.<random>.tmp" in `folder`, the output's folder
// (platform::TemporaryFile), and the part is merged from the descriptor it was written
// through. `base` is what the calling thread read before; `total` the plan's total. Part
// files are created exclusively under their random names and removed through the folder
// only while their names still hold them: a file that this run did not create is never
// read or touched, and never stops it.
//
// Progress is asked only on this thread: after each merged part and after every 50 ms
// without one, as (min(base + bytes read by workers, total), total, last merged name). The
// first error (a no of `progress` as Cancelled) raises one abort flag at which the workers
// stop after at most one 64 KiB block; when this returns, every worker has ended and no
// part file of the run is left.
Result<MergedParts> run_zip_workers(const std::vector<std::vector<InputEntry>>& batches,
                                    zip::ZipWriter& output, const platform::SharedFolder& folder,
                                    const std::filesystem::path& output_path,
                                    const zip::EntryOptions& level_options, uint64_t base,
                                    uint64_t total, const ProgressFn& progress,
                                    const platform::FileSystem& fs);

}  // namespace morvek
