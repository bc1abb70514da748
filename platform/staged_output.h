// An output written under a temporary name beside its final path and moved over it only
// when complete, so that a refused, failed or cancelled write never empties or removes a
// file that was there before.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/io_error.h"
#include "platform/output_file.h"

namespace morvek::platform {

// Told about every temporary file made beside an output (staged outputs, zip part files,
// the files of a zip edit) and about its end, so that a process that must end while they
// are being written can remove them. Both calls may come from any thread.
class TemporaryFileWatch {
 public:
  virtual ~TemporaryFileWatch() = default;
  virtual void created(const std::filesystem::path& path) = 0;
  // Removed, or renamed to its final name.
  virtual void gone(const std::filesystem::path& path) = 0;
};

// Installs the process's one watch (nullptr: none). It must stay alive until it is
// uninstalled.
void watch_temporary_files(TemporaryFileWatch* watch);

// Creates "<final name>.<label>.<random>.tmp" ("<final name>.<random>.tmp" for an empty
// label; "salida" for a path without a file name) in the folder of `final_path`,
// exclusively, and tells the watch. A file left under any name, fixed or random, is never
// opened or removed: another random name is tried. Errors: Io naming `final_path`.
std::expected<OutputFile, IoError> create_temporary_beside(
    const std::filesystem::path& final_path, std::string_view label, mode_t permissions = 0644,
    size_t buffer_size = OutputFile::kDefaultBuffer);

// The end of a file made by create_temporary_beside: removes it (errors ignored), or, once
// it was renamed to its final name, only tells the watch.
void remove_temporary(const std::filesystem::path& path);
void temporary_renamed(const std::filesystem::path& path);

// Whether a writer may put its output at `path`: yes when nothing is there, or a regular
// file this process may write. Refused, as Io naming the path: a symbolic link (to
// anything), a folder, a FIFO, socket or device (never opened, so nothing blocks), and a
// file that may not be written (the system's error).
std::expected<void, IoError> check_output_target(const std::filesystem::path& path);

// Move-only; one thread. Dropping it uncommitted closes the file and removes the
// temporary file; the final path is never touched until commit().
class StagedOutput {
 public:
  enum class Commit {
    Replace,      // a regular file at the final path is replaced
    KeepExisting  // EEXIST when something is named like the final path by then
  };

  // Checks `final_path` (check_output_target), then creates "<final name>.<random>.tmp" in
  // its folder, exclusively, with the permission bits of the file it will replace (0644
  // before the umask when there is none). Errors: Io naming `final_path`.
  static std::expected<StagedOutput, IoError> create(
      const std::filesystem::path& final_path,
      size_t buffer_size = OutputFile::kDefaultBuffer);

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&& other) noexcept;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput();

  // The temporary file, open for writing until take_file() or commit(). Its failures name
  // the final path (OutputFile::name_errors_after).
  OutputFile& file() { return file_; }
  // Hands the open file to a writer that closes it itself; commit() then only renames.
  OutputFile take_file() { return std::move(file_); }

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::filesystem::path& temp_path() const { return temp_path_; }

  // Closes the file if it is still held here (flushing it), then renames the temporary
  // file to the final path. Errors: Io naming the final path; the temporary file is then
  // still removed when this is dropped.
  std::expected<void, IoError> commit(Commit how = Commit::Replace);

  // Closes the file and removes the temporary file now, as dropping it does.
  void abandon();

 private:
  StagedOutput(std::filesystem::path final_path, OutputFile file);

  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  OutputFile file_;
  bool pending_ = false;  // the temporary file exists and is ours to remove
};

}  // namespace morvek::platform
