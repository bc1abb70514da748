/*
 * Reads real files on Linux behind the FileSystem interface: RealFileSystem gets metadata with
 * statx, lists folders and opens only regular files as InputFile, which owns its descriptor and
 * retries reads on EINTR. BufferedFileReader sits on an InputFile to serve small reads from a
 * buffer. copy_file_part and append_whole_file copy from an InputFile to a descriptor, in the
 * kernel where it can, and next_data_range finds the data stretches of a sparse file.
 * FaultInjectingFileSystem wraps another FileSystem and returns preset errors per path, including
 * on reads of files it opened.
 */
#include "platform/file_system.h"

#include "platform/path_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace morvek::platform {
namespace {

// Anything that is not a regular file, folder or link, such as a FIFO, socket or device, counts as
// Other.
FileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo info_of_statx(const struct statx& st) {
  FileInfo info;
  info.type = type_of_mode(st.stx_mode);
  info.size = st.stx_size;
  info.modified = file_time_from_unix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  // Keeps the permission bits together with setuid, setgid and sticky, dropping the file type
  // bits.
  info.mode = st.stx_mode & 07777;
  return info;
}

}  // namespace

namespace {

// Copies up to `count` bytes of `in` to `out_fd`: from `*offset` (moved on) when it is
// given, else from the file's position. The kernel copies where it can; else a buffer.
std::expected<uint64_t, IoError> copy_bytes(InputFile& in, std::optional<uint64_t> offset,
                                            int out_fd, uint64_t count) {
  // The kernel is asked for at most 1 MiB per call; a short count simply loops.
  constexpr uint64_t kKernelCopyChunk = 1024 * 1024;
  uint64_t copied = 0;
  while (copied < count) {
    // With an offset, `from` is rebuilt from the start offset each pass and the kernel copies from
    // it without moving the file position; without one, nullptr makes it copy from the file's own
    // position and advance it.
    loff_t from = static_cast<loff_t>(offset.value_or(0) + copied);
    const ssize_t n = ::copy_file_range(in.fd(), offset ? &from : nullptr, out_fd, nullptr,
                                        std::min(count - copied, kKernelCopyChunk), 0);
    // Zero means the input has ended, so returning fewer than `count` bytes is not an error.
    if (n == 0) return copied;
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these two files; the buffered loop below
    // then carries on from `copied`, so nothing is copied twice.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return std::unexpected(IoError::from_errno(errno));
    }
    break;
  }
  std::vector<uint8_t> buffer(64 * 1024);
  while (copied < count) {
    // Reads at most 64 KiB, or just what remains: with count 100000 and 65536 already copied, it
    // asks for 34464.
    const auto part = std::span(buffer).first(std::min<uint64_t>(count - copied, buffer.size()));
    auto got = offset ? in.read_at(*offset + copied, part) : in.read(part);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return copied;
    std::span<const uint8_t> rest(buffer.data(), *got);
    // write may take fewer bytes than asked; the rest is written until none is left, retrying on
    // EINTR.
    while (!rest.empty()) {
      const ssize_t n = ::write(out_fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      rest = rest.subspan(static_cast<size_t>(n));
    }
    copied += *got;
  }
  return copied;
}

}  // namespace

std::expected<uint64_t, IoError> append_whole_file(InputFile& in, int out_fd) {
  // The largest count stands for no limit, so the copy ends only at the end of the input.
  return copy_bytes(in, std::nullopt, out_fd, std::numeric_limits<uint64_t>::max());
}

std::expected<uint64_t, IoError> copy_file_part(InputFile& in, uint64_t offset, uint64_t count,
                                                int out_fd) {
  return copy_bytes(in, offset, out_fd, count);
}

std::expected<std::optional<DataRange>, IoError> next_data_range(InputFile& in, uint64_t from,
                                                                 uint64_t end) {
  // An empty or inverted range holds no data.
  if (from >= end) return std::nullopt;
  const off_t data = ::lseek(in.fd(), static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return std::nullopt;  // nothing but a hole up to the end
    // A file system that cannot tell holes from data has the whole remaining range reported as
    // data.
    if (errno == EINVAL || errno == EOPNOTSUPP) return DataRange{from, end - from};
    return std::unexpected(IoError::from_errno(errno));
  }
  const auto start = static_cast<uint64_t>(data);
  if (start >= end) return std::nullopt;
  const off_t hole = ::lseek(in.fd(), data, SEEK_HOLE);
  if (hole < 0) return std::unexpected(IoError::from_errno(errno));
  // The range ends at the next hole or at `end`, whichever comes first: data at 40, a hole at 4096
  // and end 100 give {40, 60}.
  return DataRange{start, std::min(static_cast<uint64_t>(hole), end) - start};
}

IoError not_a_regular_file(const std::filesystem::path& path) {
  return IoError::custom(IoErrorKind::PermissionDenied,
                         "no es un archivo normal: " + path_text(path));
}

// The moved-from file is left with -1, so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), read_fault_(std::move(other.read_fault_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    read_fault_ = std::move(other.read_fault_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, IoError> InputFile::read(std::span<uint8_t> out) {
  // An injected fault is returned for every read before the descriptor is touched.
  if (read_fault_) return std::unexpected(*read_fault_);
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<size_t, IoError> InputFile::read_at(uint64_t offset,
                                                 std::span<uint8_t> out) const {
  if (read_fault_) return std::unexpected(*read_fault_);
  for (;;) {
    // pread leaves the file position alone, which is what lets read_at be const.
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<size_t, IoError> BufferedFileReader::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  // Bytes still buffered are handed out first, even when fewer than asked: with a buffer of 8
  // holding 3 unread bytes, a request for 10 returns 3 and the file is not read.
  if (pos_ < len_) {
    const size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // A request at least as big as the buffer goes straight to the file, skipping a copy through the
  // buffer.
  if (out.size() >= buffer_.size()) return file_->read(out);
  auto got = file_->read(buffer_);
  if (!got) return got;
  len_ = *got;
  // A refill reads a whole buffer, hands over what fits and keeps the rest for later calls; at end
  // of file len_ and pos_ both become 0 and 0 is returned.
  pos_ = std::min(out.size(), len_);
  std::memcpy(out.data(), buffer_.data(), pos_);
  return pos_;
}

std::expected<FileInfo, IoError> RealFileSystem::metadata(const std::filesystem::path& path,
                                                          FollowLinks follow) const {
  struct statx st{};
  // With FollowLinks::No a link is described itself, not the file it points to.
  const int flags = follow == FollowLinks::No ? AT_SYMLINK_NOFOLLOW : 0;
  if (::statx(AT_FDCWD, path.c_str(), flags | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME, &st) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return info_of_statx(st);
}

std::expected<std::vector<DirEntry>, IoError> RealFileSystem::read_dir(
    const std::filesystem::path& path) const {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
  std::vector<DirEntry> entries;
  const int dir_fd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared here, tells them
    // apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return std::unexpected(IoError::from_errno(error));
      return entries;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileType type;
    switch (ent->d_type) {
      case DT_REG: type = FileType::Regular; break;
      case DT_DIR: type = FileType::Directory; break;
      case DT_LNK: type = FileType::Symlink; break;
      // Where the file system leaves d_type unfilled, the entry is looked up relative to the open
      // folder without following links, so a link still shows as Symlink.
      case DT_UNKNOWN: {
        struct stat st{};
        if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int error = errno;
          ::closedir(dir);
          return std::unexpected(IoError::from_errno(error));
        }
        type = type_of_mode(st.st_mode);
        break;
      }
      // FIFOs, sockets, devices and any other type count as Other.
      default: type = FileType::Other; break;
    }
    entries.push_back({std::filesystem::path(std::string(name)), type});
  }
}

std::expected<InputFile, IoError> RealFileSystem::open_input(
    const std::filesystem::path& path) const {
  // Look before opening: opening a FIFO or a device could block or have side effects.
  auto info = metadata(path, FollowLinks::Yes);
  if (!info) return std::unexpected(info.error());
  if (info->type != FileType::Regular) return std::unexpected(not_a_regular_file(path));

  // O_NONBLOCK keeps a FIFO put at the path after the look from blocking the open; from the next
  // line InputFile owns the descriptor, so every early return below closes it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  InputFile file(fd);
  // The path may have been replaced between the look and the open.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path));
  // Blocking reads are restored; if F_GETFL fails the flags are left as they are.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

const FileSystem& real_file_system() {
  // A single instance, built on first use; C++ makes its initialisation thread-safe.
  static const RealFileSystem fs;
  return fs;
}

void FaultInjectingFileSystem::fail_metadata(const std::filesystem::path& path, IoError error) {
  std::lock_guard lock(mutex_);
  // A later fault for the same path replaces the earlier one; paths match by their exact text,
  // with no normalising.
  metadata_faults_.insert_or_assign(path.native(), std::move(error));
}

void FaultInjectingFileSystem::fail_open(const std::filesystem::path& path, IoError error) {
  std::lock_guard lock(mutex_);
  open_faults_.insert_or_assign(path.native(), std::move(error));
}

void FaultInjectingFileSystem::fail_reads(const std::filesystem::path& path, IoError error) {
  std::lock_guard lock(mutex_);
  read_faults_.insert_or_assign(path.native(), std::move(error));
}

void FaultInjectingFileSystem::fail_read_dir(const std::filesystem::path& path, IoError error) {
  std::lock_guard lock(mutex_);
  read_dir_faults_.insert_or_assign(path.native(), std::move(error));
}

std::optional<IoError> FaultInjectingFileSystem::find(const std::map<std::string, IoError>& faults,
                                                      const std::filesystem::path& path) const {
  // The fault is copied out while the lock is held, so the caller gets its own copy.
  std::lock_guard lock(mutex_);
  const auto it = faults.find(path.native());
  if (it == faults.end()) return std::nullopt;
  return it->second;
}

std::expected<FileInfo, IoError> FaultInjectingFileSystem::metadata(
    const std::filesystem::path& path, FollowLinks follow) const {
  if (auto fault = find(metadata_faults_, path)) return std::unexpected(*fault);
  return base_.metadata(path, follow);
}

std::expected<std::vector<DirEntry>, IoError> FaultInjectingFileSystem::read_dir(
    const std::filesystem::path& path) const {
  if (auto fault = find(read_dir_faults_, path)) return std::unexpected(*fault);
  return base_.read_dir(path);
}

std::expected<InputFile, IoError> FaultInjectingFileSystem::open_input(
    const std::filesystem::path& path) const {
  if (auto fault = find(open_faults_, path)) return std::unexpected(*fault);
  // open_input consults only open and read faults, never metadata_faults_, so a fault set with
  // fail_metadata does not stop an open through this wrapper.
  auto file = base_.open_input(path);
  if (file) {
    // The read fault is attached to the opened file, so the open succeeds and every later read or
    // read_at on it fails with this error.
    if (auto fault = find(read_faults_, path)) file->read_fault_ = *fault;
  }
  return file;
}

}  // namespace morvek::platform
