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

// The failure of opening `name` in `dirfd` as a folder without following a link: with
// O_DIRECTORY a link reads as "not a folder"; tell the two apart.
int folder_open_error(int dirfd, const char* name, int error) {
  struct stat st{};
  if (error == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return error;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder `name` in `parent`, creating it (mode `mode`) when missing; never
// follows a link. `made` tells whether this call created it (not someone else meanwhile).
std::expected<FolderHandle, IoError> open_or_make(const FolderHandle& parent, const std::string& name,
                                                  bool& made, mode_t mode = 0755) {
  made = false;
  int next = ::openat(parent.fd(), name.c_str(), kFolderFlags);
  if (next < 0 && errno == ENOENT) {
    if (::mkdirat(parent.fd(), name.c_str(), mode) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno));
    }
    next = ::openat(parent.fd(), name.c_str(), kFolderFlags);
  }
  if (next < 0) return std::unexpected(IoError::from_errno(folder_open_error(parent.fd(), name.c_str(), errno)));
  return FolderHandle(next);
}

SharedFolder share(FolderHandle folder) { return std::make_shared<const FolderHandle>(std::move(folder)); }

struct RootLevel {
  SharedFolder parent;
  std::string name;
  FileIdentity identity;
};

// Opens the folder `given`, making its missing levels. A level that exists is the
// caller's choice and is opened following links; a missing one is created in the level
// above it, held open, and opened from there without following a link, so that a link
// put in its place meanwhile leads nowhere. The levels this call made are added to
// `made`, the highest first. Errors carry the system's code alone.
std::expected<SharedFolder, IoError> open_or_make_path(const std::filesystem::path& given,
                                                       std::vector<RootLevel>& made) {
  std::filesystem::path path = given;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  const int fd = ::open(path.c_str(), kFolderFlags & ~O_NOFOLLOW);
  if (fd >= 0) return share(FolderHandle(fd));
  if (errno != ENOENT || !path.has_filename()) {
    return std::unexpected(IoError::from_errno(folder_open_error(AT_FDCWD, path.c_str(), errno)));
  }
  const std::filesystem::path above = path.has_parent_path() ? path.parent_path() : ".";
  if (above == path) return std::unexpected(IoError::from_errno(ENOENT));
  auto parent = open_or_make_path(above, made);
  if (!parent) return parent;
  const std::string name = path.filename().native();
  bool made_here = false;
  auto folder = open_or_make(**parent, name, made_here, 0777);
  if (!folder) return std::unexpected(folder.error());
  if (made_here) {
    if (const auto identity = identity_of_descriptor(folder->fd())) {
      made.push_back({*parent, name, *identity});
    }
  }
  return share(std::move(*folder));
}

void remove_folder_at_if_same(int dirfd, const std::string& name, const FileIdentity& identity) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      FileIdentity{st.st_dev, st.st_ino} != identity) {
    return;
  }
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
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

std::expected<void, IoError> FolderCache::hold_root(const std::filesystem::path& root) {
  chain_.clear();
  names_.clear();
  std::vector<RootLevel> made;
  auto opened = open_or_make_path(root, made);
  if (!opened) {
    // A root that cannot be held leaves none of the levels made on the way to it.
    for (auto level = made.rbegin(); level != made.rend(); ++level) {
      remove_folder_if_same(*level->parent, level->name, level->identity);
    }
    return std::unexpected(opened.error().at(path_text(root)));
  }
  for (RootLevel& level : made) {
    root_made_.push_back({std::move(level.parent), std::move(level.name), level.identity});
  }
  chain_.push_back(std::move(*opened));
  root_ = root;
  return {};
}

void FolderCache::adopt_root(const std::filesystem::path& root, SharedFolder folder) {
  chain_ = {std::move(folder)};
  names_.clear();
  root_ = root;
}

std::expected<SharedFolder, IoError> FolderCache::open(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto names = components_of(relative);
  if (!names) return std::unexpected(names.error().at(path_text(root / relative)));
  if (chain_.empty() || root != root_) {
    if (auto opened = hold_root(root); !opened) return std::unexpected(opened.error());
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
    if (!next) {
      std::filesystem::path level = root;
      for (size_t j = 0; j <= i; ++j) level /= (*names)[j];
      return std::unexpected(next.error().at(path_text(level)));
    }
    if (made) {
      if (const auto identity = identity_of_descriptor(next->fd())) {
        made_.push_back({chain_.front(),
                         std::vector<std::string>(names->begin(), names->begin() + i + 1), *identity});
      }
    }
    chain_.push_back(share(std::move(*next)));
    names_.push_back((*names)[i]);
  }
  return chain_.back();
}

std::expected<InputFile, IoError> FolderCache::open_file(const std::filesystem::path& root,
                                                         const std::filesystem::path& relative,
                                                         const FileIdentity& identity,
                                                         std::string_view handle,
                                                         const std::filesystem::path& display_path) {
  const auto name = file_name(relative);
  if (!name) return std::unexpected(IoError::from_errno(EISDIR).at(path_text(display_path)));
  auto folder = open(root, relative.parent_path());
  if (!folder) return std::unexpected(folder.error());
  const int fd = ::openat((*folder)->fd(), name->c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno).at(path_text(display_path)));
  InputFile file = InputFile::adopt(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno).at(path_text(display_path)));
  if (!S_ISREG(st.st_mode) || FileIdentity{st.st_dev, st.st_ino} != identity ||
      (!handle.empty() && file_handle_of(fd) != handle)) {
    return std::unexpected(not_the_written_file(display_path));
  }
  return file;
}

void FolderCache::remove_made() {
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    // Walk down from the root without following a link: a level that is no longer a
    // folder of ours leaves what lies below it alone.
    FolderHandle walked;
    int at = made->root->fd();
    bool reached = true;
    for (size_t i = 0; i + 1 < made->names.size(); ++i) {
      const int next = ::openat(at, made->names[i].c_str(), kFolderFlags);
      if (next < 0) {
        reached = false;
        break;
      }
      walked = FolderHandle(next);
      at = next;
    }
    if (reached) remove_folder_at_if_same(at, made->names.back(), made->identity);
  }
  for (auto level = root_made_.rbegin(); level != root_made_.rend(); ++level) {
    remove_folder_if_same(*level->parent, level->name, level->identity);
  }
  made_.clear();
  root_made_.clear();
}

bool is_link_refusal(const IoError& error) { return error.code() == ELOOP; }

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<FileIdentity> identity_of_descriptor(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::string file_handle_of(int fd) {
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0) return {};
  std::string text(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
  text.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
  return text;
}

std::expected<FileIdentity, IoError> identity_at(const FolderHandle& folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

void remove_folder_if_same(const FolderHandle& parent, const std::string& name,
                           const FileIdentity& identity) {
  remove_folder_at_if_same(parent.fd(), name, identity);
}

std::expected<bool, IoError> holds_file(const FolderHandle& folder, const std::string& name,
                                        const FileIdentity& identity) {
  struct stat st{};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return S_ISREG(st.st_mode) && FileIdentity{st.st_dev, st.st_ino} == identity;
}

void remove_file_if_same(const FolderHandle& folder, const std::string& name,
                         const FileIdentity& identity) {
  // Only the instant between the look and the removal is left to chance.
  if (holds_file(folder, name, identity).value_or(false)) ::unlinkat(folder.fd(), name.c_str(), 0);
}

IoError not_the_written_file(const std::filesystem::path& path) {
  return IoError::custom(IoErrorKind::Other, "ya no es el archivo que se escribió: " + path_text(path));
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
      pending.identity_ = identity_of_descriptor(fd).value_or(FileIdentity{});
      pending.handle_ = file_handle_of(fd);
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
      pending.identity_ = identity_of_descriptor(tmp).value_or(FileIdentity{});
      pending.handle_ = file_handle_of(tmp);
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
      identity_(other.identity_),
      handle_(std::move(other.handle_)),
      pending_(std::exchange(other.pending_, false)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    abandon();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    temporary_name_ = std::move(other.temporary_name_);
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    identity_ = other.identity_;
    handle_ = std::move(other.handle_);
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
  if (replaces()) {
    // Others may write in this folder: only the file written takes the name.
    if (!holds_file(*folder_, temporary_name_, identity_).value_or(false)) {
      abandon();
      return std::unexpected(not_the_written_file(path_));
    }
    if (::renameat(folder_->fd(), temporary_name_.c_str(), folder_->fd(), name_.c_str()) != 0) {
      const int error = errno;
      abandon();
      return std::unexpected(IoError::from_errno(error).at(path_text(path_)));
    }
  }
  pending_ = false;
  return {};
}

void PendingFile::abandon() {
  file_.discard();
  if (!pending_) return;
  pending_ = false;
  remove_file_if_same(*folder_, replaces() ? temporary_name_ : name_, identity_);
}

}  // namespace morvek::platform
