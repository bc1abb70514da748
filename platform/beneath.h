// Creating folders and files below a root folder without ever following a link, so that
// nothing an archive names can be written outside the folder it is extracted to.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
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
// that is a file fails with ENOTDIR.
std::expected<FolderHandle, IoError> make_folders_beneath(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative);

// Keeps the folders last opened below a root, each level of the path open, so that the
// entries of one folder, and of folders that share a part of their path, do not walk
// that part again. One thread at a time.
class FolderCache {
 public:
  // As make_folders_beneath; the handle stays valid until the next call.
  std::expected<const FolderHandle*, IoError> open(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative);

 private:
  std::filesystem::path root_;
  std::vector<std::string> names_;  // the components below the root, one per level
  std::vector<FolderHandle> chain_;  // the root, then the folder of each name
};

// Creates (or truncates) the file `name` in `folder`; a link of that name is not followed
// (ELOOP).
std::expected<OutputFile, IoError> create_file_in(const FolderHandle& folder,
                                                  const std::filesystem::path& display_path,
                                                  std::string_view name, CreateMode mode,
                                                  mode_t permissions = 0644);

// True for the failure that a link met on the way gives.
bool is_link_refusal(const IoError& error);

}  // namespace morvek::platform
