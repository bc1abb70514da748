/*
 * Creates temporary files beside an output path and turns them into that output by renaming them.
 * Every name is resolved against an O_PATH descriptor of the output's folder (SharedFolder), so
 * all steps act in the same folder even if its path changes. TemporaryFile::create picks a random
 * name, opens it with O_EXCL and O_NOFOLLOW, keeps a second descriptor and the file's device and
 * inode, and reports it to an optional global watch. Rename and removal check by that identity
 * that the name still holds the same file. StagedOutput checks the target, gives the temporary
 * file the old file's permission bits, and commit closes it and renames it onto the final name.
 */
#include "platform/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/path_text.h"

namespace morvek::platform {
namespace {

constexpr mode_t kNewFileMode = 0644;
// Total tries when a random name is already taken (EEXIST); any other open error returns at once.
constexpr int kCreateAttempts = 16;
// Room for ".<short label>.<random>.tmp" within the usual 255-byte limit of a file name.
constexpr size_t kMaxPrefixBytes = 200;

IoError refused(const std::filesystem::path& path, std::string why) {
  return IoError::custom(IoErrorKind::Other, std::move(why)).at(path_text(path));
}

// Set by watch_temporary_files and loaded on every create, rename and remove; the pointer is only
// used, not owned.
std::atomic<TemporaryFileWatch*> g_watch{nullptr};

// "<name>[.<label>].<random>.tmp" for a file beside `beside`.
std::expected<std::string, IoError> temporary_name(const std::filesystem::path& beside,
                                                   std::string_view label) {
  auto tag = random_name_tag();
  if (!tag) return std::unexpected(tag.error());
  const auto name = file_name(beside);
  // Without a file name, "salida" is the prefix. A longer name keeps only its first 200 bytes. For
  // "/out/report.txt" with label "x", the result is "report.txt.x.<tag>.tmp".
  std::string prefix = name ? name->native() : std::string("salida");
  if (prefix.size() > kMaxPrefixBytes) prefix.resize(kMaxPrefixBytes);
  if (!label.empty()) prefix += "." + std::string(label);
  return prefix + "." + *tag + ".tmp";
}

std::filesystem::path in_folder_of(const std::filesystem::path& beside, const std::string& name) {
  const auto folder = parent_folder(beside);
  // The path used in messages and watch records is relative when `beside` has no folder part.
  return folder && !folder->empty() ? *folder / name : std::filesystem::path(name);
}

// What stands under `name` in `folder`, links not followed.
std::expected<struct stat, int> look_at(const SharedFolder& folder, const std::string& name) {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target, so the caller can
  // refuse it.
  if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return st;
}

// check_output_target for the name `name` in `folder`.
std::expected<void, IoError> check_target_in(const SharedFolder& folder, const std::string& name,
                                             const std::filesystem::path& path) {
  const auto st = look_at(folder, name);
  if (!st) {
    // A missing target is allowed: the output will be created there.
    if (st.error() == ENOENT) return {};
    return std::unexpected(IoError::from_errno_at(st.error(), path_text(path)));
  }
  if (S_ISLNK(st->st_mode)) return std::unexpected(refused(path, "la salida es un enlace simbólico"));
  if (!S_ISREG(st->st_mode)) return std::unexpected(refused(path, "la salida no es un archivo normal"));
  // AT_EACCESS checks write permission with the effective ids, those the later rename runs under.
  if (::faccessat(folder->fd(), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
  }
  return {};
}

}  // namespace

void watch_temporary_files(TemporaryFileWatch* watch) { g_watch.store(watch); }

void remove_if_ours(const TemporaryFileRecord& record) {
  // Removes only when the name still holds the recorded file; a record without a folder is
  // skipped.
  if (record.folder) remove_file_if_same(*record.folder, record.name, record.identity);
}

std::expected<SharedFolder, IoError> open_folder_of(const std::filesystem::path& path) {
  const auto parent = parent_folder(path);
  // An empty parent means the current folder. An O_PATH descriptor only serves as the base for the
  // *at calls.
  const std::filesystem::path folder = parent && !parent->empty() ? *parent : ".";
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
  return std::make_shared<const FolderHandle>(fd);
}

std::expected<TemporaryFile, IoError> TemporaryFile::create(SharedFolder folder,
                                                           const std::filesystem::path& beside,
                                                           std::string_view label,
                                                           mode_t permissions, size_t buffer_size) {
  for (int attempt = 0;; ++attempt) {
    auto name = temporary_name(beside, label);
    if (!name) return std::unexpected(name.error().at(path_text(beside)));
    // O_EXCL never opens a file that already exists, and O_NOFOLLOW refuses a link planted under
    // the name.
    const int fd = ::openat(folder->fd(), name->c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < kCreateAttempts) continue;
      return std::unexpected(IoError::from_errno_at(errno, path_text(beside)));
    }
    TemporaryFile temp;
    temp.folder_ = std::move(folder);
    temp.name_ = std::move(*name);
    temp.path_ = in_folder_of(beside, temp.name_);
    temp.beside_ = beside;
    temp.file_ = OutputFile::adopt(fd, temp.path_, buffer_size);
    temp.pending_ = true;
    struct stat st{};
    // held_ stays open after file_ is closed, so size() still works after commit closes the
    // output.
    temp.held_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (temp.held_ < 0 || ::fstat(fd, &st) != 0) {
      const int error = errno;
      // Made this instant and not yet known to anyone: removed by name at once.
      ::unlinkat(temp.folder_->fd(), temp.name_.c_str(), 0);
      temp.pending_ = false;
      return std::unexpected(IoError::from_errno_at(error, path_text(beside)));
    }
    // Device and inode let check_ours and remove_if_ours tell this file from one put under the
    // same name later.
    temp.identity_ = FileIdentity{st.st_dev, st.st_ino};
    // The temporary name means nothing to the user: a full disk names the output.
    temp.file_.name_errors_after(beside);
    if (TemporaryFileWatch* watch = g_watch.load()) {
      // The watch is told only once the identity is known, so the record holds everything
      // remove_if_ours needs.
      watch->created({temp.path_, temp.folder_, temp.name_, temp.identity_});
    }
    return temp;
  }
}

std::expected<TemporaryFile, IoError> TemporaryFile::create_beside(const std::filesystem::path& beside,
                                                                  std::string_view label,
                                                                  mode_t permissions,
                                                                  size_t buffer_size) {
  auto folder = open_folder_of(beside);
  if (!folder) return std::unexpected(folder.error());
  return create(std::move(*folder), beside, label, permissions, buffer_size);
}

// The source is left with held_ -1 and pending_ false, so its destructor neither closes nor
// removes anything.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      beside_(std::move(other.beside_)),
      identity_(other.identity_),
      file_(std::move(other.file_)),
      held_(std::exchange(other.held_, -1)),
      pending_(std::exchange(other.pending_, false)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // Removes this object's own pending file and closes its descriptor before taking the other's.
    remove();
    if (held_ >= 0) ::close(held_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    beside_ = std::move(other.beside_);
    identity_ = other.identity_;
    file_ = std::move(other.file_);
    held_ = std::exchange(other.held_, -1);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  remove();
  if (held_ >= 0) ::close(held_);
}

std::expected<uint64_t, IoError> TemporaryFile::size() const {
  struct stat st{};
  if (::fstat(held_, &st) != 0) return std::unexpected(IoError::from_errno_at(errno, path_text(beside_)));
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, IoError> TemporaryFile::check_ours() const {
  // After rename or removal the file counts as gone (ENOENT). A name now holding another file, or
  // missing, is refused as replaced.
  if (!pending_) return std::unexpected(IoError::from_errno_at(ENOENT, path_text(path_)));
  const auto ours = holds_file(*folder_, name_, identity_);
  if (!ours && ours.error().code() != ENOENT) return std::unexpected(ours.error().at(path_text(path_)));
  if (!ours || !*ours) return std::unexpected(refused(path_, "el archivo temporal fue reemplazado"));
  return {};
}

std::expected<void, IoError> TemporaryFile::rename_to(std::string_view name, bool replace,
                                                      const std::filesystem::path& shown) {
  if (auto ours = check_ours(); !ours) return ours;
  const std::string to(name);
  const int fd = folder_->fd();
  if (replace) {
    // renameat replaces an existing target in one step.
    if (::renameat(fd, name_.c_str(), fd, to.c_str()) != 0) {
      return std::unexpected(IoError::from_errno_at(errno, path_text(shown)));
    }
  } else if (::renameat2(fd, name_.c_str(), fd, to.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL or ENOSYS mean the no-replace flag is unsupported; other errors, such as EEXIST, are
    // returned.
    if (errno != EINVAL && errno != ENOSYS) {
      return std::unexpected(IoError::from_errno_at(errno, path_text(shown)));
    }
    // A file system without the flag: a new link fails when the name is taken.
    if (::linkat(fd, name_.c_str(), fd, to.c_str(), 0) != 0) {
      return std::unexpected(IoError::from_errno_at(errno, path_text(shown)));
    }
    ::unlinkat(fd, name_.c_str(), 0);
  }
  // The name now belongs to the output; with pending_ false, the destructor will not remove it.
  pending_ = false;
  if (TemporaryFileWatch* watch = g_watch.load()) watch->gone(path_);
  return {};
}

void TemporaryFile::remove() {
  file_.discard();
  // exchange makes a second call return at once.
  if (!std::exchange(pending_, false)) return;
  remove_if_ours({path_, folder_, name_, identity_});
  if (TemporaryFileWatch* watch = g_watch.load()) watch->gone(path_);
}

std::expected<void, IoError> check_output_target(const std::filesystem::path& path) {
  auto folder = open_folder_of(path);
  if (!folder) {
    // No folder yet, so nothing at the path either.
    if (folder.error().code() == ENOENT) return {};
    return std::unexpected(folder.error());
  }
  const auto name = file_name(path);
  // A path without a file name cannot name a regular output.
  if (!name) return std::unexpected(refused(path, "la salida no es un archivo normal"));
  return check_target_in(*folder, name->native(), path);
}

std::expected<StagedOutput, IoError> StagedOutput::create(const std::filesystem::path& final_path,
                                                          size_t buffer_size) {
  auto folder = open_folder_of(final_path);
  if (!folder) return std::unexpected(folder.error());
  return create_in(std::move(*folder), final_path, buffer_size);
}

std::expected<StagedOutput, IoError> StagedOutput::create_in(SharedFolder folder,
                                                             const std::filesystem::path& final_path,
                                                             size_t buffer_size) {
  const auto name = file_name(final_path);
  if (!name) return std::unexpected(IoError::from_errno_at(EISDIR, path_text(final_path)));
  const std::string final_name = name->native();
  if (auto allowed = check_target_in(folder, final_name, final_path); !allowed) {
    return std::unexpected(allowed.error());
  }
  // A replaced file keeps its permissions, as it did when it was rewritten in place.
  const auto old = look_at(folder, final_name);
  auto temp = TemporaryFile::create(std::move(folder), final_path, "", kNewFileMode, buffer_size);
  if (!temp) return std::unexpected(temp.error());
  // The 0777 mask keeps only the permission bits: a mode of 0100755 gives 0755.
  if (old && S_ISREG(old->st_mode)) (void)::fchmod(temp->descriptor(), old->st_mode & 0777);
  return StagedOutput(final_path, final_name, std::move(*temp));
}

std::expected<void, IoError> StagedOutput::commit(Commit how) {
  // A commit after an earlier commit or a removal answers EBADF.
  if (!temp_.exists()) return std::unexpected(IoError::from_errno_at(EBADF, path_text(final_path_)));
  // Closing flushes the buffered data, so the renamed file is complete; a close error is named
  // after the final path.
  if (temp_.file().is_open()) {
    if (auto closed = temp_.file().close(); !closed) {
      return std::unexpected(closed.error().at(path_text(final_path_)));
    }
  }
  return temp_.rename_to(final_name_, how == Commit::Replace, final_path_);
}

}  // namespace morvek::platform
