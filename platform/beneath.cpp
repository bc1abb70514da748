#include "platform/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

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

namespace {

std::expected<FolderHandle, IoError> open_root(const std::filesystem::path& root) {
  FolderHandle folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return std::unexpected(IoError::from_errno(errno));
  return folder;
}

// The plain components of `relative`; EINVAL for "..", or a name holding a separator.
std::expected<std::vector<std::string>, IoError> components_of(const std::filesystem::path& relative) {
  std::vector<std::string> names;
  for (const auto& component : relative) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(IoError::from_errno(EINVAL));
    }
    names.push_back(name);
  }
  return names;
}

// Opens the folder `name` in `parent`, creating it when missing; never follows a link.
std::expected<FolderHandle, IoError> open_or_make(const FolderHandle& parent, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int next = ::openat(parent.fd(), name.c_str(), kFlags);
  if (next < 0 && errno == ENOENT) {
    if (::mkdirat(parent.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno));
    }
    next = ::openat(parent.fd(), name.c_str(), kFlags);
  }
  if (next < 0) {
    int error = errno;
    // With O_DIRECTORY a link reads as "not a folder"; tell the two apart.
    struct stat st{};
    if (error == ENOTDIR && ::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      error = ELOOP;
    }
    return std::unexpected(IoError::from_errno(error));
  }
  return FolderHandle(next);
}

}  // namespace

std::expected<FolderHandle, IoError> make_folders_beneath(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative) {
  auto names = components_of(relative);
  if (!names) return std::unexpected(names.error());
  auto current = open_root(root);
  if (!current) return std::unexpected(current.error());
  for (const std::string& name : *names) {
    auto next = open_or_make(*current, name);
    if (!next) return std::unexpected(next.error());
    *current = std::move(*next);
  }
  return std::move(*current);
}

std::expected<const FolderHandle*, IoError> FolderCache::open(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto names = components_of(relative);
  if (!names) return std::unexpected(names.error());
  if (chain_.empty() || root != root_) {
    chain_.clear();
    names_.clear();
    auto opened = open_root(root);
    if (!opened) return std::unexpected(opened.error());
    chain_.push_back(std::move(*opened));
    root_ = root;
  }
  // Keep the folders the two paths share; open the rest below the last of them.
  size_t common = 0;
  while (common < names_.size() && common < names->size() && names_[common] == (*names)[common]) {
    ++common;
  }
  chain_.resize(common + 1);
  names_.resize(common);
  for (size_t i = common; i < names->size(); ++i) {
    auto next = open_or_make(chain_.back(), (*names)[i]);
    if (!next) return std::unexpected(next.error());
    chain_.push_back(std::move(*next));
    names_.push_back((*names)[i]);
  }
  return &chain_.back();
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
