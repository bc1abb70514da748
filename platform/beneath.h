// Creating folders and files below a root folder without ever following a link, so that
// nothing an archive names can be written outside the folder it is extracted to.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"
#include "platform/output_file.h"

namespace morvek::platform {

// An open folder. Move-only; closes on destruction.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens `root` (following links: the caller chose it), then each component of `relative`
// below it, creating missing folders (mode 0755 before umask). `relative` must hold plain
// components only. A component that is a link fails with ELOOP (see is_link_refusal); one
// that is a file fails with ENOTDIR. Errors name the level that failed (root/a/b).
std::expected<FolderHandle, IoError> make_folders_beneath(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative);

// A folder shared by its users (the cache and the files being written in it): it stays
// open while one of them holds it.
using SharedFolder = std::shared_ptr<const FolderHandle>;

// Keeps the folders last opened below a root, each level of the path open, so that the
// entries of one folder, and of folders that share a part of their path, do not walk
// that part again. Remembers the folders it made, so that the work they were made for
// can take them away again when it fails. One thread at a time.
class FolderCache {
 public:
  // As make_folders_beneath.
  std::expected<SharedFolder, IoError> open(const std::filesystem::path& root,
                                            const std::filesystem::path& relative);

  // Adds folders made for the same work by other means (as create_missing_folders answers
  // them, deepest first) to those made().
  void add_made(std::span<const std::filesystem::path> deepest_first);

  // Every folder open() created and add_made() was given, deepest first: a folder always
  // comes before the folders above it. A folder that was there already is never listed.
  std::vector<std::filesystem::path> made() const;

 private:
  std::filesystem::path root_;
  std::vector<std::string> names_;  // the components below the root, one per level
  std::vector<SharedFolder> chain_;  // the root, then the folder of each name
  std::vector<std::filesystem::path> made_;  // in the order they were made
};

// Which file a path leads to: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` leads to (links followed); none when it cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// A file being written in a folder, which takes its name only when it is complete.
//
// When nothing has the name yet, the file is created under it exclusively (the common
// case costs one system call). When a regular file has it, the new file is created
// exclusively beside it under a temporary name (".morvek-" and 16 random hex digits) and
// renamed over the old one by commit(), so a failed or cancelled file leaves the old one
// as it was. Nothing of that name is ever opened: a link there fails with ELOOP (see
// is_link_refusal), a folder with EISDIR, a FIFO, socket or device with "no es un archivo
// normal" (kind PermissionDenied), and a file listed in `keep` (the files a run reads)
// with "no se puede escribir sobre el archivo que se está leyendo" (kind Other). Errors
// name `display_path`, the file's final path.
//
// Abandoned (its file removed: the new one or the temporary one) unless committed,
// including on destruction. Holds `folder` open until then. Move-only; one thread.
class PendingFile {
 public:
  static std::expected<PendingFile, IoError> create(SharedFolder folder,
                                                    const std::filesystem::path& display_path,
                                                    std::string_view name,
                                                    std::span<const FileIdentity> keep = {},
                                                    mode_t permissions = 0644);

  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The file being written; its path() is writing_path().
  OutputFile& file() { return file_; }
  // Where the file will stand once committed.
  const std::filesystem::path& path() const { return path_; }
  // Where the data goes until then: path(), or the temporary file beside it.
  const std::filesystem::path& writing_path() const { return file_.path(); }
  // True when an existing file is being replaced.
  bool replaces() const { return !temporary_name_.empty(); }

  // Flushes and closes the file (when still open) and, when it replaces a file, renames it
  // over that one. On failure the file is abandoned and the old one stays.
  std::expected<void, IoError> commit();
  // Closes the file and removes it (the old file, if any, is untouched). Failures ignored.
  void abandon();

 private:
  SharedFolder folder_;          // held open while the file may still be renamed or removed
  std::string name_;             // the final name in folder_
  std::string temporary_name_;   // empty when writing under name_ directly
  std::filesystem::path path_;
  OutputFile file_;
  bool pending_ = false;         // a file of ours exists that commit() has not settled
};

// True for the failure that a link met on the way gives.
bool is_link_refusal(const IoError& error);

}  // namespace morvek::platform
