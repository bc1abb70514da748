#include "platform/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"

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
// `made` tells whether this call created it (not someone else meanwhile).
std::expected<FolderHandle, IoError> open_or_make(const FolderHandle& parent, const std::string& name,
                                                  bool& made) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  made = false;
  int next = ::openat(parent.fd(), name.c_str(), kFlags);
  if (next < 0 && errno == ENOENT) {
    if (::mkdirat(parent.fd(), name.c_str(), 0755) == 0) {
      made = true;
    } else if (errno != EEXIST) {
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
  if (!names) return std::unexpected(names.error().at(path_text(root / relative)));
  auto current = open_root(root);
  if (!current) return std::unexpected(current.error().at(path_text(root)));
  std::filesystem::path level = root;
  for (const std::string& name : *names) {
    level /= name;
    bool made = false;
    auto next = open_or_make(*current, name, made);
    if (!next) return std::unexpected(next.error().at(path_text(level)));
    *current = std::move(*next);
  }
  return std::move(*current);
}

std::expected<SharedFolder, IoError> FolderCache::open(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto names = components_of(relative);
  if (!names) return std::unexpected(names.error().at(path_text(root / relative)));
  if (chain_.empty() || root != root_) {
    chain_.clear();
    names_.clear();
    auto opened = open_root(root);
    if (!opened) return std::unexpected(opened.error().at(path_text(root)));
    chain_.push_back(std::make_shared<const FolderHandle>(std::move(*opened)));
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
    bool made = false;
    auto next = open_or_make(*chain_.back(), (*names)[i], made);
    if (!next || made) {
      std::filesystem::path level = root;
      for (size_t j = 0; j <= i; ++j) level /= (*names)[j];
      if (!next) return std::unexpected(next.error().at(path_text(level)));
      made_.push_back(std::move(level));
    }
    chain_.push_back(std::make_shared<const FolderHandle>(std::move(*next)));
    names_.push_back((*names)[i]);
  }
  return chain_.back();
}

void FolderCache::add_made(std::span<const std::filesystem::path> deepest_first) {
  made_.insert(made_.end(), deepest_first.rbegin(), deepest_first.rend());
}

std::vector<std::filesystem::path> FolderCache::made() const {
  // A folder is made after the folders above it.
  return {made_.rbegin(), made_.rend()};
}

bool is_link_refusal(const IoError& error) { return error.code() == ELOOP; }

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kCreateAttempts = 8;

std::expected<std::string, IoError> temporary_name() {
  auto tag = random_name_tag();
  if (!tag) return std::unexpected(tag.error());
  return ".morvek-" + *tag;
}

// Why the existing `name` may not be replaced, if it may not.
std::optional<IoError> replace_refusal(const struct stat& st, const std::filesystem::path& path,
                                       std::span<const FileIdentity> keep) {
  if (S_ISLNK(st.st_mode)) return IoError::from_errno(ELOOP).at(path_text(path));
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR).at(path_text(path));
  if (!S_ISREG(st.st_mode)) return not_a_regular_file(path);
  const FileIdentity identity{st.st_dev, st.st_ino};
  if (std::find(keep.begin(), keep.end(), identity) != keep.end()) {
    return IoError::custom(IoErrorKind::Other,
                           "no se puede escribir sobre el archivo que se está leyendo: " +
                               path_text(path));
  }
  return std::nullopt;
}

}  // namespace

std::expected<PendingFile, IoError> PendingFile::create(SharedFolder folder,
                                                        const std::filesystem::path& display_path,
                                                        std::string_view name,
                                                        std::span<const FileIdentity> keep,
                                                        mode_t permissions) {
  PendingFile pending;
  pending.name_ = std::string(name);
  pending.path_ = display_path;
  pending.folder_ = std::move(folder);
  const int dir = pending.folder_->fd();

  // Exclusive creation never opens what already stands there (a FIFO would block, a
  // device would answer); only when the name is taken is it looked at.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const int fd = ::openat(dir, pending.name_.c_str(), kNewFileFlags, permissions);
    if (fd >= 0) {
      pending.file_ = OutputFile::adopt(fd, display_path);
      pending.pending_ = true;
      return pending;
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno).at(path_text(display_path)));
    struct stat st{};
    if (::fstatat(dir, pending.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed in between: try creating it again
      return std::unexpected(IoError::from_errno(errno).at(path_text(display_path)));
    }
    if (auto refused = replace_refusal(st, display_path, keep)) return std::unexpected(*refused);

    // A file to replace: write beside it under a name of our own.
    const auto parent = parent_folder(display_path);
    for (int tries = 0; tries < kCreateAttempts; ++tries) {
      auto temporary = temporary_name();
      if (!temporary) return std::unexpected(temporary.error());
      const int tmp = ::openat(dir, temporary->c_str(), kNewFileFlags, permissions);
      if (tmp < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(IoError::from_errno(errno).at(path_text(display_path)));
      }
      pending.temporary_name_ = std::move(*temporary);
      const std::filesystem::path writing =
          parent ? *parent / pending.temporary_name_ : std::filesystem::path(pending.temporary_name_);
      pending.file_ = OutputFile::adopt(tmp, writing);
      pending.pending_ = true;
      return pending;
    }
    return std::unexpected(IoError::from_errno(EEXIST).at(path_text(display_path)));
  }
  return std::unexpected(IoError::from_errno(EEXIST).at(path_text(display_path)));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temporary_name_(std::move(other.temporary_name_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    abandon();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    temporary_name_ = std::move(other.temporary_name_);
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

PendingFile::~PendingFile() { abandon(); }

std::expected<void, IoError> PendingFile::commit() {
  if (!pending_) return std::unexpected(IoError::from_errno(EBADF).at(path_text(path_)));
  if (auto closed = file_.close(); !closed) {
    abandon();
    return std::unexpected(closed.error().at(path_text(path_)));
  }
  if (replaces() && ::renameat(folder_->fd(), temporary_name_.c_str(), folder_->fd(), name_.c_str()) != 0) {
    const int error = errno;
    abandon();
    return std::unexpected(IoError::from_errno(error).at(path_text(path_)));
  }
  pending_ = false;
  return {};
}

void PendingFile::abandon() {
  file_.discard();
  if (!pending_) return;
  pending_ = false;
  const std::string& written = replaces() ? temporary_name_ : name_;
  ::unlinkat(folder_->fd(), written.c_str(), 0);
}

}  // namespace morvek::platform
