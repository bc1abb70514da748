// Files Morvek makes beside an output, in a folder that others may write too (a shared
// folder, the temporary folder): a temporary file, and an output written under a
// temporary name and moved over its final path only when complete.
//
// Once made, such a file is reached only through its open descriptor and through a handle
// of its folder, never by its path again: whoever may write in that folder could put a
// link or another file in its place meanwhile. Before a name is used again (a rename, a
// removal) it is checked to still be the file this process made (device and inode); a
// stranger's file is never renamed, removed, read or written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/beneath.h"
#include "platform/io_error.h"
#include "platform/output_file.h"

namespace morvek::platform {

// A temporary file as the watch sees it: enough to remove it again through its folder,
// and only while it is still the file that was made.
struct TemporaryFileRecord {
  std::filesystem::path path;  // for messages and for telling records apart
  SharedFolder folder;
  std::string name;            // in `folder`
  FileIdentity identity;
};

// Removes the record's file through its folder when the name still holds that very file
// (not a link, not a file put in its place). Errors ignored.
void remove_if_ours(const TemporaryFileRecord& record);

// Told about every temporary file made beside an output (staged outputs, zip part files,
// the files of a zip edit) and about its end, so that a process that must end while they
// are being written can remove them (remove_if_ours). Both calls may come from any thread.
class TemporaryFileWatch {
 public:
  virtual ~TemporaryFileWatch() = default;
  virtual void created(const TemporaryFileRecord& record) = 0;
  // Removed, or renamed to its final name.
  virtual void gone(const std::filesystem::path& path) = 0;
};

// Installs the process's one watch (nullptr: none). It must stay alive until it is
// uninstalled.
void watch_temporary_files(TemporaryFileWatch* watch);

// Opens the folder of `path` ("." for a path without one) for use with the *at calls.
// Links in the folder's own path are followed (the user chose it); only the names made in
// it afterwards are held to the rules above. Errors: the system's, naming `path`.
std::expected<SharedFolder, IoError> open_folder_of(const std::filesystem::path& path);

// A file this process made in a folder, open for reading and writing until it ends.
// Dropping it removes the file (when it still is ours) unless it was renamed away.
// Move-only; one thread at a time.
class TemporaryFile {
 public:
  // Creates "<file name of beside>.<label>.<random>.tmp" ("<name>.<random>.tmp" for an
  // empty label; "salida" for a path without a file name) in `folder`, the folder of
  // `beside`, exclusively and without following a link; tells the watch. A name that is
  // taken, by anything, is never opened: another random name is tried. Failures of the
  // file, and of this object, name `beside`, the output it stands for.
  static std::expected<TemporaryFile, IoError> create(SharedFolder folder,
                                                      const std::filesystem::path& beside,
                                                      std::string_view label,
                                                      mode_t permissions = 0644,
                                                      size_t buffer_size = OutputFile::kDefaultBuffer);
  // The same in the folder of `beside`, opened for it (open_folder_of).
  static std::expected<TemporaryFile, IoError> create_beside(
      const std::filesystem::path& beside, std::string_view label, mode_t permissions = 0644,
      size_t buffer_size = OutputFile::kDefaultBuffer);

  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // The file open for writing, until take_file() or its own close().
  OutputFile& file() { return file_; }
  // Hands the open file to a writer that closes it itself; the file stays reachable
  // through descriptor().
  OutputFile take_file() { return std::move(file_); }

  // A descriptor of the file, open for reading and writing until this object ends,
  // whatever became of file(). It shares its offset with file(): use pread and pwrite.
  int descriptor() const { return held_; }
  // Its size now (fstat). Errors name beside().
  std::expected<uint64_t, IoError> size() const;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& beside() const { return beside_; }
  const SharedFolder& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  bool exists() const { return pending_; }

  // Succeeds while the file's name in its folder still holds this very file. Errors,
  // naming path(): kind Other, "el archivo temporal fue reemplazado" when anything else
  // stands there (a link included), or the system's.
  std::expected<void, IoError> check_ours() const;

  // Renames the file to `name` in the same folder, after check_ours(): replacing a file of
  // that name, or (replace false) failing with EEXIST when the name is taken, in one step.
  // Errors: check_ours()'s, or the system's naming `shown`. Afterwards the file is no
  // longer removed when this is dropped.
  std::expected<void, IoError> rename_to(std::string_view name, bool replace,
                                         const std::filesystem::path& shown);

  // Closes the file and removes it when its name still holds it; a stranger's file there
  // stays. Failures ignored. Safe to call more than once.
  void remove();

 private:
  SharedFolder folder_;
  std::string name_;
  std::filesystem::path path_;
  std::filesystem::path beside_;
  FileIdentity identity_;
  OutputFile file_;
  int held_ = -1;
  bool pending_ = false;  // the file stands under name_ and is ours to remove
};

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
  // The same in `folder`, already open: the folder of `final_path`.
  static std::expected<StagedOutput, IoError> create_in(
      SharedFolder folder, const std::filesystem::path& final_path,
      size_t buffer_size = OutputFile::kDefaultBuffer);

  StagedOutput(StagedOutput&&) noexcept = default;
  StagedOutput& operator=(StagedOutput&&) noexcept = default;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput() = default;

  // The temporary file, open for writing until take_file() or commit(). Its failures name
  // the final path (OutputFile::name_errors_after).
  OutputFile& file() { return temp_.file(); }
  // Hands the open file to a writer that closes it itself; commit() then only renames.
  OutputFile take_file() { return temp_.take_file(); }
  // The temporary file itself, to be read back through its descriptor.
  TemporaryFile& temporary() { return temp_; }
  const TemporaryFile& temporary() const { return temp_; }

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::filesystem::path& temp_path() const { return temp_.path(); }

  // Closes the file if it is still held here (flushing it), then renames the temporary
  // file to the final path through the folder, once it is sure the temporary name still
  // holds the file written (TemporaryFile::check_ours). Errors: Io naming the final path,
  // or the temporary one when something else stands under its name; the temporary file is
  // then still removed when this is dropped (a stranger's file is left alone).
  std::expected<void, IoError> commit(Commit how = Commit::Replace);

  // Closes the file and removes the temporary file now, as dropping it does.
  void abandon() { temp_.remove(); }

 private:
  StagedOutput(std::filesystem::path final_path, std::string final_name, TemporaryFile temp)
      : final_path_(std::move(final_path)), final_name_(std::move(final_name)), temp_(std::move(temp)) {}

  std::filesystem::path final_path_;
  std::string final_name_;  // in the temporary file's folder
  TemporaryFile temp_;
};

}  // namespace morvek::platform
