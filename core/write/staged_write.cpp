/*
 * Runs a caller's writer against a staged temporary file beside the output, and moves that file
 * over the output only after the writer succeeds.
 */
#include "core/write/staged_write.h"

namespace morvek {

Result<OperationStats> write_staged(
    const std::filesystem::path& output,
    const std::function<Result<OperationStats>(platform::TemporaryFile& out)>& write) {
  auto staged = platform::StagedOutput::create(output);
  if (!staged) return std::unexpected(ArchiveError(staged.error()));
  MORVEK_ASSIGN_OR_RETURN(OperationStats stats, write(staged->temporary()));
  // Commit runs only after write returned stats, so a writer's error returns early and nothing is
  // committed.
  if (auto committed = staged->commit(); !committed) return std::unexpected(ArchiveError(committed.error()));
  return stats;
}

}  // namespace morvek
