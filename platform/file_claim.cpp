#include "platform/file_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek::platform {
namespace {

// A path renamed over again and again while it is being claimed is treated as held.
constexpr int kClaimAttempts = 8;

FileVersion version_of(const struct stat& st) {
  return FileVersion{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

IoError held_by_another(const std::filesystem::path& path) {
  return IoError::custom(IoErrorKind::HeldOpen, "otra operación está modificando el archivo")
      .at(path_text(path));
}

// File systems without locks (NFS emulates flock with byte-range locks, which want the
// file open for writing) answer these instead of taking the lock.
bool locks_unavailable(int code) {
  return code == ENOLCK || code == EBADF || code == EINVAL || code == EOPNOTSUPP;
}

}  // namespace

std::expected<FileClaim, IoError> FileClaim::take(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
    FileClaim claim(fd, path, {});
    struct stat held{};
    if (::fstat(fd, &held) != 0) {
      return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
    }
    if (!S_ISREG(held.st_mode)) return std::unexpected(not_a_regular_file(path));
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) return std::unexpected(held_by_another(path));
    if (locked != 0 && !locks_unavailable(errno)) {
      return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
    }
    // Whoever held the lock may have renamed a new file over the path just before letting
    // it go: the lock is then on a file nobody will read again.
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0) {
      return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // The size and time once the lock is held: nothing that claims the file changes them now.
    if (::fstat(fd, &held) != 0) {
      return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
    }
    claim.version_ = version_of(held);
    return claim;
  }
  return std::unexpected(held_by_another(path));
}

FileClaim::FileClaim(FileClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      version_(other.version_) {}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    version_ = other.version_;
  }
  return *this;
}

FileClaim::~FileClaim() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> FileClaim::check_unchanged() const {
  struct stat now{};
  if (::stat(path_.c_str(), &now) == 0 && version_of(now) == version_) return {};
  return std::unexpected(IoError::custom(IoErrorKind::Other, "el archivo cambió mientras se editaba")
                             .at(path_text(path_)));
}

}  // namespace morvek::platform
