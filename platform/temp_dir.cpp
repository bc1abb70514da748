#include "platform/temp_dir.h"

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

// Creates `dir` with mode 0700 unless it exists, then checks that it is a real folder
// owned by this user and closes it to everyone else.
std::expected<void, IoError> make_private(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno_at(errno, path_text(dir)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno_at(errno, path_text(dir)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(unsafe_folder(dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(IoError::from_errno_at(errno, path_text(dir)));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, IoError> private_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  std::filesystem::path dir = base / ("Morvek-" + std::to_string(::geteuid()));
  if (auto made = make_private(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, IoError> private_temp_subdir(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(
        IoError::custom(IoErrorKind::Other, "nombre de carpeta temporal inválido: " +
                                                to_valid_utf8(name)));
  }
  auto base = private_temp_dir();
  if (!base) return base;
  std::filesystem::path dir = *base / std::string(name);
  if (auto made = make_private(dir); !made) return std::unexpected(made.error());
  return dir;
}

}  // namespace morvek::platform
