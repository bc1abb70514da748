/*
 * Wraps a POSIX descriptor opened for writing with a byte buffer, and keeps its own count of bytes
 * accepted (written_) and of where the next byte lands (position_). Writes collect in buffer_ and
 * reach the descriptor through flush(), which first turns a pending skip() into a real file offset
 * with close_gap(). Every call that works on the descriptor directly flushes first, so buffered
 * bytes land before anything after them. The cut_at_close_ flag, set by seek() and
 * open_existing(), makes close() truncate the file at position_.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/path_text.h"
#include "platform/system_info.h"

namespace morvek::platform {

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path,
                                                      CreateMode mode, mode_t permissions,
                                                      size_t buffer_size) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link, so a link placed at the
  // output name cannot redirect the write.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC;
  const int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return adopt(fd, path, buffer_size);
}

std::expected<OutputFile, IoError> OutputFile::open_existing(const std::filesystem::path& path,
                                                             size_t buffer_size) {
  // O_NONBLOCK and O_NOCTTY keep the open from waiting on a FIFO or taking a terminal before the
  // fstat below turns away anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st{};
  // An fstat failure gives its own errno; a file that is readable but not regular gives EINVAL.
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(error));
  }
  OutputFile file = adopt(fd, path, buffer_size);
  // Writes start at offset 0 over the old content, so close() must cut the file at position_ to
  // drop any longer tail.
  file.cut_at_close_ = true;
  return file;
}

OutputFile OutputFile::adopt(int fd, const std::filesystem::path& path, size_t buffer_size) {
  OutputFile file;
  file.fd_ = fd;
  file.path_ = path;
  // buffer_ always holds at least one byte, whatever size is asked for.
  file.buffer_.resize(buffer_size == 0 ? 1 : buffer_size);
  return file;
}

std::expected<OutputFile, IoError> OutputFile::create_unique(const std::filesystem::path& folder,
                                                             std::string_view prefix,
                                                             size_t buffer_size) {
  std::string name = (folder / std::string(prefix)).native() + "XXXXXX";
  // mkostemp replaces the six X characters of name in place and creates the file exclusively, so
  // afterwards name holds the real path that is handed to adopt.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return adopt(fd, name, buffer_size);
}

std::expected<std::string, IoError> random_name_tag() {
  std::array<uint8_t, 8> random{};
  if (auto filled = fill_random(random); !filled) return std::unexpected(filled.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (uint8_t byte : random) {
    // Each byte becomes two digits, high nibble first: 0x3A gives "3a", so the eight bytes make
    // sixteen characters.
    tag += kHex[byte >> 4];
    tag += kHex[byte & 0xF];
  }
  return tag;
}

// The moved-from object is left with an fd_ of -1, so its destructor's discard() closes nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      shown_(std::move(other.shown_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      written_(std::exchange(other.written_, 0)),
      position_(std::exchange(other.position_, 0)),
      cut_at_close_(std::exchange(other.cut_at_close_, false)),
      gap_(std::exchange(other.gap_, false)),
      gap_end_(other.gap_end_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is closed without flushing, and its buffered bytes are lost.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    written_ = std::exchange(other.written_, 0);
    position_ = std::exchange(other.position_, 0);
    cut_at_close_ = std::exchange(other.cut_at_close_, false);
    gap_ = std::exchange(other.gap_, false);
    gap_end_ = other.gap_end_;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::name_errors_after(const std::filesystem::path& shown) { shown_ = path_text(shown); }

IoError OutputFile::failure(int code) const { return failure(IoError::from_errno(code)); }

IoError OutputFile::failure(const IoError& error) const {
  return shown_.empty() ? error : error.at(shown_);
}

std::expected<void, IoError> OutputFile::write_through(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // A short write is not an error: the loop moves past the n bytes taken and writes the rest,
    // and EINTR retries the same call.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, IoError> OutputFile::write(std::span<const uint8_t> data) {
  if (fd_ < 0) return std::unexpected(failure(EBADF));
  // An empty span may carry a null pointer, which memcpy must never see.
  if (data.empty()) return {};
  // Both counters advance as soon as the bytes are accepted, before they reach the descriptor.
  written_ += data.size();
  position_ += data.size();
  // With a 16-byte buffer holding 3 bytes, a 20000-byte write misses this test: it flushes the 3
  // bytes and goes straight through. A 16-byte write into an empty buffer fits exactly, and 3 more
  // bytes then flush those 16 and start a fresh buffer.
  if (used_ + data.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (data.size() >= buffer_.size()) return write_through(data);
  std::memcpy(buffer_.data(), data.data(), data.size());
  used_ = data.size();
  return {};
}

std::expected<void, IoError> OutputFile::flush() {
  // A pending gap becomes a file offset first, so bytes buffered after skip() land past the gap.
  if (gap_) {
    if (auto closed = close_gap(); !closed) return closed;
  }
  if (used_ == 0) return {};
  // used_ is reset before writing, so a failed write does not leave those bytes behind for a later
  // flush to send again.
  const size_t pending = std::exchange(used_, 0);
  return write_through(std::span(buffer_).first(pending));
}

std::expected<void, IoError> OutputFile::seek(uint64_t offset) {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(failure(errno));
  }
  position_ = offset;
  // For example, after 20 bytes are written, seek(7) and 3 more bytes leave position_ at 10, and
  // close() cuts the file to 10 bytes.
  cut_at_close_ = true;
  return {};
}

std::expected<void, IoError> OutputFile::skip(uint64_t count) {
  if (fd_ < 0) return std::unexpected(failure(EBADF));
  // The check is written as a subtraction so that position_ + count cannot pass the largest off_t.
  if (count > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - position_) {
    return std::unexpected(failure(EFBIG));
  }
  if (count == 0) return {};
  // Bytes already buffered belong before the gap, so they are written now. A gap that is already
  // pending is only extended, so skip(3) then skip(4) leave one gap of 7 bytes.
  if (used_ > 0) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  // Many small skips in a row cost nothing: the file learns of the gap at the next flush.
  position_ += count;
  gap_end_ = position_;
  gap_ = true;
  return {};
}

std::expected<void, IoError> OutputFile::close_gap() {
  const auto end = static_cast<off_t>(gap_end_);
  struct stat st{};
  // The file is grown only when it is shorter than the gap's end. Where it already reaches
  // further, as after set_length(), its bytes stay and only the descriptor's offset moves.
  if (::fstat(fd_, &st) != 0) return std::unexpected(failure(errno));
  // Growing the file by its size leaves the gap unwritten, so no block is spent on it.
  if ((st.st_size < end && ::ftruncate(fd_, end) != 0) || ::lseek(fd_, end, SEEK_SET) < 0) {
    return std::unexpected(failure(errno));
  }
  gap_ = false;
  return {};
}

std::expected<void, IoError> OutputFile::set_length(uint64_t size) {
  if (fd_ < 0) return std::unexpected(failure(EBADF));
  // The length must fit in off_t before it is cast; 1 << 63 is past its largest value and gives
  // EFBIG.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(failure(EFBIG));
  }
  if (auto flushed = flush(); !flushed) return flushed;
  // ftruncate leaves the descriptor's offset alone, so the write position does not change.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(failure(errno));
  return {};
}

std::expected<uint64_t, IoError> OutputFile::copy_from(InputFile& in, uint64_t offset,
                                                       uint64_t count) {
  if (fd_ < 0) return std::unexpected(failure(EBADF));
  // Flushing also closes a pending gap, so the descriptor stands at position_ when the copy
  // starts.
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  auto copied = copy_file_part(in, offset, count, fd_);
  if (!copied) return std::unexpected(failure(copied.error()));
  written_ += *copied;
  // Both counters grow by the count returned, not by count.
  position_ += *copied;
  return copied;
}

std::expected<void, IoError> OutputFile::close() {
  auto flushed = flush();
  // When the flush or ftruncate fails, this returns with fd_ still open, so the destructor or
  // discard() closes it later.
  if (!flushed) return flushed;
  if (cut_at_close_ && ::ftruncate(fd_, static_cast<off_t>(position_)) != 0) {
    return std::unexpected(failure(errno));
  }
  // fd_ is cleared before close() so the object counts as closed even when close reports an error;
  // EINTR from close is not reported as a failure.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(failure(errno));
  }
  return {};
}

std::expected<void, IoError> OutputFile::write_at(uint64_t offset,
                                                 std::span<const uint8_t> data) {
  // Flushing first puts buffered bytes in the file before the positional write, so a later flush
  // cannot overwrite what write_at() placed; position_ is left unchanged.
  if (auto flushed = flush(); !flushed) return flushed;
  if (auto written = write_all_at(fd_, offset, data); !written) {
    return std::unexpected(failure(written.error()));
  }
  return {};
}

std::expected<void, IoError> write_all_at(int fd, uint64_t offset, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A pwrite that returns 0 for a non-empty span would repeat forever, so it becomes EIO.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> OutputFile::set_buffer_size(size_t size) {
  if (auto flushed = flush(); !flushed) return flushed;
  // The buffer is flushed first, so resizing cannot drop buffered bytes; shrink_to_fit hands back
  // memory when the buffer gets smaller.
  buffer_.resize(size == 0 ? 1 : size);
  buffer_.shrink_to_fit();
  return {};
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // Buffered bytes and a pending gap are dropped, so a later flush has nothing left to send.
  used_ = 0;
  gap_ = false;
}

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first{};
  struct stat second{};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  // Device and inode are compared together, because inode numbers alone repeat across file
  // systems.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::expected<void, IoError> create_folders(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code form reports failure instead of throwing, and a folder that already exists is
  // not an error.
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(IoError::from_errno(error.value()).at(path_text(path)));
  return {};
}

}  // namespace morvek::platform
