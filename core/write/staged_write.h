// The shape of every writer that takes an output path: the archive is written into a
// temporary file beside the output and moved over it once complete.
#pragma once

#include <filesystem>
#include <functional>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "platform/staged_output.h"

namespace morvek {

// Creates a staged output for `output` (platform::StagedOutput: refused when `output` is a
// link or not a regular file), lets `write` fill its temporary file, and moves it into
// place when `write` succeeds. After any failure the temporary file is gone and `output`
// is untouched. Errors: `write`'s, or Io naming `output` (or the temporary file when
// something else was put under its name meanwhile).
Result<OperationStats> write_staged(
    const std::filesystem::path& output,
    const std::function<Result<OperationStats>(platform::TemporaryFile& out)>& write);

}  // namespace morvek
