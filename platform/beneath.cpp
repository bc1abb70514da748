#include "platform/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace morvek::platform {

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderHandle, IoError> make_folders_beneath(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative) {
  FolderHandle current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.fd() < 0) return std::unexpected(IoError::from_errno(errno));
  for (const auto& component : relative) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(IoError::from_errno(EINVAL));
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current.fd(), name.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::from_errno(errno));
      }
      next = ::openat(current.fd(), name.c_str(), kFlags);
    }
    if (next < 0) {
      int error = errno;
      // With O_DIRECTORY a link reads as "not a folder"; tell the two apart.
      struct stat st{};
      if (error == ENOTDIR && ::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        error = ELOOP;
      }
      return std::unexpected(IoError::from_errno(error));
    }
    current = FolderHandle(next);
  }
  return current;
}

std::expected<const FolderHandle*, IoError> FolderCache::open(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
  if (!folder_ || root != root_ || relative != relative_) {
    folder_.reset();
    auto opened = make_folders_beneath(root, relative);
    if (!opened) return std::unexpected(opened.error());
    folder_.emplace(std::move(*opened));
    root_ = root;
    relative_ = relative;
  }
  return &*folder_;
}

std::expected<OutputFile, IoError> create_file_in(const FolderHandle& folder,
                                                  const std::filesystem::path& display_path,
                                                  std::string_view name, CreateMode mode,
                                                  mode_t permissions) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC;
  const int fd = ::openat(folder.fd(), std::string(name).c_str(), flags, permissions);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return OutputFile::adopt(fd, display_path);
}

bool is_link_refusal(const IoError& error) { return error.code() == ELOOP; }

}  // namespace morvek::platform
