// The files that running commands are writing and that nobody else has: what must go when
// the process ends while a command is still writing (see finish_after_close).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/staged_output.h"

namespace morvek::app {

// Installed as the process's platform::TemporaryFileWatch, it also holds every temporary
// file that the writers and edits create beside their outputs, for as long as it exists.
class OutputsInProgress final : public platform::TemporaryFileWatch {
 public:
  // Unregisters its path when destroyed. Move-only; an empty one does nothing.
  class Tracked {
   public:
    Tracked() = default;
    Tracked(Tracked&& other) noexcept;
    Tracked& operator=(Tracked&&) = delete;
    Tracked(const Tracked&) = delete;
    ~Tracked();

   private:
    friend class OutputsInProgress;
    Tracked(OutputsInProgress* owner, std::filesystem::path path)
        : owner_(owner), path_(std::move(path)) {}
    OutputsInProgress* owner_ = nullptr;
    std::filesystem::path path_;
  };

  // Registers `path` for the time the returned value lives, when no file or link of that
  // name exists yet: a file that was there before the command is never removed here (the
  // writer that replaces it answers for it). Thread-safe.
  Tracked track_new(const std::filesystem::path& path);

  // Removes every registered file that exists (errors ignored) and forgets them: a
  // temporary file through its folder, only while its name still holds the file that was
  // made (platform::remove_if_ours). For the end of the process, while the writers may
  // still hold them open. Thread-safe.
  void remove_all();

  // platform::TemporaryFileWatch. Thread-safe.
  void created(const platform::TemporaryFileRecord& record) override;
  void gone(const std::filesystem::path& path) override;

 private:
  std::mutex mutex_;
  // A tracked output has no record; a temporary file has the one it was made with.
  std::multimap<std::filesystem::path, std::optional<platform::TemporaryFileRecord>> paths_;
};

}  // namespace morvek::app
