#include "app/outputs_in_progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace morvek::app {

OutputsInProgress::Tracked::Tracked(Tracked&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}

OutputsInProgress::Tracked::~Tracked() {
  if (!owner_) return;
  owner_->gone(path_);
}

OutputsInProgress::Tracked OutputsInProgress::track_new(const std::filesystem::path& path) {
  struct stat info{};
  if (lstat(path.c_str(), &info) == 0) return {};
  std::lock_guard lock(mutex_);
  paths_.emplace(path, std::nullopt);
  return Tracked(this, path);
}

void OutputsInProgress::created(const platform::TemporaryFileRecord& record) {
  std::lock_guard lock(mutex_);
  paths_.emplace(record.path, record);
}

void OutputsInProgress::gone(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
}

void OutputsInProgress::remove_all() {
  std::multimap<std::filesystem::path, std::optional<platform::TemporaryFileRecord>> paths;
  {
    std::lock_guard lock(mutex_);
    paths.swap(paths_);
  }
  for (const auto& [path, record] : paths) {
    if (record) {
      platform::remove_if_ours(*record);
    } else {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace morvek::app
