#include "core/zip/zip_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/output_file.h"
#include "platform/path_text.h"

namespace morvek::zip {

platform::IoError unexpected_end_of_file() {
  return platform::IoError::custom(platform::IoErrorKind::Other, "fin de archivo inesperado");
}

std::expected<std::unique_ptr<FileSource>, platform::IoError> FileSource::open(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform::IoError::from_errno_at(errno, platform::path_text(path)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(platform::IoError::from_errno_at(error, platform::path_text(path)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(platform::IoError::custom(
        platform::IoErrorKind::PermissionDenied, "no es un archivo normal: " + platform::path_text(path)));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

std::expected<void, platform::IoError> FileSource::read_at(uint64_t offset,
                                                           std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(unexpected_end_of_file());
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, platform::IoError> MemorySource::read_at(uint64_t offset,
                                                             std::span<uint8_t> out) const {
  if (offset > bytes_.size() || bytes_.size() - offset < out.size()) {
    return std::unexpected(unexpected_end_of_file());
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

std::expected<OutputFile, platform::IoError> OutputFile::open(const std::filesystem::path& path,
                                                              Mode mode, size_t buffer_size) {
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case Mode::CreateOrTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case Mode::Existing: flags |= O_RDWR; break;
  }
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(platform::IoError::from_errno_at(errno, platform::path_text(path)));
  return OutputFile(fd, buffer_size);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      position_(other.position_),
      buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    position_ = other.position_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, platform::IoError> OutputFile::write_fully(std::span<const uint8_t> data) {
  return platform::write_all_at(fd_, position_ - buffer_.size() - data.size(), data);
}

std::expected<void, platform::IoError> OutputFile::write(std::span<const uint8_t> data) {
  const size_t capacity = buffer_.capacity();
  if (capacity != 0 && buffer_.size() + data.size() <= capacity) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    position_ += data.size();
    return {};
  }
  if (auto ok = flush(); !ok) return ok;
  if (capacity != 0 && data.size() < capacity) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    position_ += data.size();
    return {};
  }
  position_ += data.size();
  return write_fully(data);
}

std::expected<void, platform::IoError> OutputFile::flush() {
  if (buffer_.empty()) return {};
  std::vector<uint8_t> pending;
  pending.reserve(buffer_.capacity());
  pending.swap(buffer_);
  // write_fully places data just below position_, after what is still buffered: nothing.
  auto ok = write_fully(pending);
  pending.clear();
  buffer_.swap(pending);
  return ok;
}

std::expected<void, platform::IoError> OutputFile::write_at(uint64_t offset,
                                                            std::span<const uint8_t> data) {
  if (auto ok = flush(); !ok) return ok;
  return platform::write_all_at(fd_, offset, data);
}

std::expected<void, platform::IoError> OutputFile::seek(uint64_t offset) {
  if (auto ok = flush(); !ok) return ok;
  position_ = offset;
  return {};
}

std::expected<void, platform::IoError> OutputFile::close() {
  auto ok = flush();
  if (ok && ::ftruncate(fd_, static_cast<off_t>(position_)) != 0) {
    ok = std::unexpected(platform::IoError::from_errno(errno));
  }
  if (::close(std::exchange(fd_, -1)) != 0 && ok) {
    ok = std::unexpected(platform::IoError::from_errno(errno));
  }
  return ok;
}

}  // namespace morvek::zip
