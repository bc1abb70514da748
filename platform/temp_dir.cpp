#include "platform/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/path_text.h"

namespace morvek::platform {
namespace {

IoError unsafe_folder(const std::filesystem::path& dir) {
  return IoError::custom(IoErrorKind::PermissionDenied,
                         "la carpeta temporal no es segura: " + path_text(dir));
}

std::filesystem::path private_dir_path() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  return base / ("Morvek-" + std::to_string(::geteuid()));
}

// Opens `name` in `parent` (a path of its own for AT_FDCWD), creating it with mode 0700
// unless it exists, without following a link; checks through the descriptor that it is a
// real folder owned by this user and closes it to everyone else. `made` tells whether this
// call created it. Errors name `shown`.
std::expected<FolderHandle, IoError> open_private(int parent, const std::string& name,
                                                  const std::filesystem::path& shown, bool& made) {
  made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return std::unexpected(IoError::from_errno_at(errno, path_text(shown)));
  FolderHandle folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd() < 0) {
    // A link or a file in its place.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(unsafe_folder(shown));
    return std::unexpected(IoError::from_errno_at(errno, path_text(shown)));
  }
  struct stat st{};
  if (::fstat(folder.fd(), &st) != 0) return std::unexpected(IoError::from_errno_at(errno, path_text(shown)));
  if (st.st_uid != ::geteuid()) return std::unexpected(unsafe_folder(shown));
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.fd(), 0700) != 0) {
    return std::unexpected(IoError::from_errno_at(errno, path_text(shown)));
  }
  return folder;
}

std::expected<FolderHandle, IoError> open_private_dir() {
  const std::filesystem::path dir = private_dir_path();
  bool made = false;
  return open_private(AT_FDCWD, dir.native(), dir, made);
}

}  // namespace

std::expected<std::filesystem::path, IoError> private_temp_dir() {
  auto folder = open_private_dir();
  if (!folder) return std::unexpected(folder.error());
  return private_dir_path();
}

std::expected<PrivateSubdir, IoError> open_private_temp_subdir(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(
        IoError::custom(IoErrorKind::Other, "nombre de carpeta temporal inválido: " +
                                                to_valid_utf8(name)));
  }
  auto base = open_private_dir();
  if (!base) return std::unexpected(base.error());
  PrivateSubdir sub;
  sub.path = private_dir_path() / std::string(name);
  sub.name = std::string(name);
  sub.parent = std::make_shared<const FolderHandle>(std::move(*base));
  auto folder = open_private(sub.parent->fd(), sub.name, sub.path, sub.made);
  if (!folder) return std::unexpected(folder.error());
  sub.identity = identity_of_descriptor(folder->fd()).value_or(FileIdentity{});
  sub.folder = std::make_shared<const FolderHandle>(std::move(*folder));
  return sub;
}

}  // namespace morvek::platform
