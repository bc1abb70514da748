/*
 * Implements the opener by appending each request to a mutex-guarded log and answering with the
 * configured failure, if any.
 */
#include "app/recording_opener.h"

#include "platform/path_text.h"

namespace morvek::app {

std::expected<void, std::string> RecordingOpener::record(std::string action, std::string target) {
  std::lock_guard lock(mutex_);
  // The request is logged even when it then fails, so tests see attempts as well as successes.
  log_.push_back({std::move(action), std::move(target)});
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<void, std::string> RecordingOpener::open_path(const std::filesystem::path& path) {
  return record("open_path", platform::path_text(path));
}

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  return record("open_url", std::string(url));
}

std::expected<void, std::string> RecordingOpener::reveal_item(const std::filesystem::path& path) {
  return record("reveal_item", platform::path_text(path));
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Later requests read this under the same lock.
  error_ = std::move(error);
}

std::vector<RecordingOpener::Entry> RecordingOpener::log() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can read it while other threads keep
  // recording.
  return log_;
}

}  // namespace morvek::app
