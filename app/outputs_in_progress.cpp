/*
 * Keeps a mutex-guarded map of the temporary files the platform watch reports, and removes the
 * ones still present when the process ends.
 */
#include "app/outputs_in_progress.h"

namespace morvek::app {

void OutputsInProgress::created(const platform::TemporaryFileRecord& record) {
  std::lock_guard lock(mutex_);
  paths_.emplace(record.path, record);
}

void OutputsInProgress::gone(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
}

void OutputsInProgress::remove_all() {
  std::multimap<std::filesystem::path, platform::TemporaryFileRecord> paths;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock empties the map at once, so removals run unlocked and a created()
    // during them lands in the fresh map.
    paths.swap(paths_);
  }
  for (const auto& entry : paths) platform::remove_if_ours(entry.second);
}

}  // namespace morvek::app
