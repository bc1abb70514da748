// The planner of the parallel writers: which entries are folders, which files are stored
// without compression, which small files are batched together and which large files are
// jobs of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/write/inputs.h"
#include "platform/file_system.h"

namespace morvek {

struct JobPlan {
  std::vector<InputEntry> dirs;                  // in input order
  std::vector<InputEntry> stored;                // written without compression
  std::vector<InputEntry> large;                 // one job each
  std::vector<std::vector<InputEntry>> batches;  // consecutive runs of small files, never empty
  std::vector<SkippedFile> skipped;              // files whose metadata could not be read
  uint64_t total = 1;                            // bytes of every planned file; at least 1
};

// Places every entry in exactly one list of the plan, keeping input order within each.
// A file whose size reaches `large_threshold` is a job of its own; smaller ones are cut
// into batches of at most `batch_limit` bytes (a single bigger file forms its own batch).
// With `auto_store`, files of 4096 bytes or more are stored when their extension names a
// compressed format, or when the first 256 KiB do not shrink below 97% at Deflate level 1.
//
// Errors: Io when a file's metadata fails for another reason than the skip rule's;
// sampling failures never fail the plan (the file then counts as compressible).
Result<JobPlan> plan_jobs(const std::vector<InputEntry>& entries, uint64_t batch_limit,
                          uint64_t large_threshold, bool auto_store,
                          const platform::FileSystem& fs = platform::real_file_system());

// True when a file of this name has an extension of an already compressed format (jpg,
// zip, mp4, docx, ...). ASCII case is ignored; a name whose only '.' comes first has none.
bool has_compressed_extension(std::string_view file_name);

}  // namespace morvek
