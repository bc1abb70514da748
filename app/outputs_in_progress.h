// The files that running commands are writing and that nobody else has: what must go when
// the process ends while a command is still writing (see finish_after_close).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/staged_output.h"

namespace morvek::app {

// Installed as the process's platform::TemporaryFileWatch, it holds every temporary file
// that the writers and edits create beside their outputs, for as long as it exists. An
// output takes its final name only once it is complete, so nothing else is removed.
class OutputsInProgress final : public platform::TemporaryFileWatch {
 public:
  // Removes every registered temporary file that exists (errors ignored) and forgets them,
  // each through its folder and only while its name still holds the file that was made
  // (platform::remove_if_ours). For the end of the process, while the writers may
  // still hold them open. Thread-safe.
  void remove_all();

  // platform::TemporaryFileWatch. Thread-safe.
  void created(const platform::TemporaryFileRecord& record) override;
  void gone(const std::filesystem::path& path) override;

 private:
  std::mutex mutex_;
  // Each temporary file with the record it was made with.
  std::multimap<std::filesystem::path, platform::TemporaryFileRecord> paths_;
};

}  // namespace morvek::app
