/*
 * Implements the two read sources. FileSource wraps a POSIX descriptor, checks it with fstat to be
 * a regular file, takes its size once, and reads with pread at absolute offsets. MemorySource
 * copies from its own vector. Both report a source that is too short with the same end-of-file
 * error.
 */
#include "core/zip/zip_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek::zip {

platform::IoError unexpected_end_of_file() {
  return platform::IoError::custom(platform::IoErrorKind::Other, "fin de archivo inesperado");
}

// Takes `fd`, a file just opened or duplicated: closed again on failure.
std::expected<std::unique_ptr<FileSource>, platform::IoError> FileSource::over(
    int fd, const std::filesystem::path& path) {
  // A failed open or dup arrives as -1, with errno still set by that call.
  if (fd < 0) return std::unexpected(platform::IoError::from_errno_at(errno, platform::path_text(path)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(platform::IoError::from_errno_at(error, platform::path_text(path)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(platform::not_a_regular_file(path));
  }
  // The size is fixed here. A file that shrinks later shows up as an end-of-file error from
  // read_at.
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

std::expected<std::unique_ptr<FileSource>, platform::IoError> FileSource::open(
    const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. The regular-file check then
  // rejects it.
  return over(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), path);
}

std::expected<std::unique_ptr<FileSource>, platform::IoError> FileSource::open_descriptor(
    int fd, const std::filesystem::path& path) {
  // The source owns a duplicate, so its destructor closes only that copy and the caller's
  // descriptor stays open.
  return over(::fcntl(fd, F_DUPFD_CLOEXEC, 0), path);
}

FileSource::~FileSource() { ::close(fd_); }

std::expected<void, platform::IoError> FileSource::read_at(uint64_t offset,
                                                           std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked. The loop resumes at offset + done, so 4096 of 10000
    // bytes leaves 5904 for the next call.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::from_errno(errno));
    }
    // Zero bytes means the file ended before out was filled.
    if (n == 0) return std::unexpected(unexpected_end_of_file());
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, platform::IoError> MemorySource::read_at(uint64_t offset,
                                                             std::span<uint8_t> out) const {
  // Split into two comparisons so that offset plus the length cannot overflow. An offset equal to
  // the size with an empty out succeeds.
  if (offset > bytes_.size() || bytes_.size() - offset < out.size()) {
    return std::unexpected(unexpected_end_of_file());
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

}  // namespace morvek::zip
