// The file system as the engine reaches it. Writers and the planner take a FileSystem so
// that tests can inject the failures CI cannot produce for real (a file held open by
// another program, permission denied while running as root).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_time.h"
#include "platform/io_error.h"

namespace morvek::platform {

enum class FileType { Regular, Directory, Symlink, Other };

enum class FollowLinks { Yes, No };

struct FileInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;
  FileTime modified = 0;
  uint32_t mode = 0;  // permission bits
};

struct DirEntry {
  std::filesystem::path name;  // the entry's name alone
  FileType type;               // of the entry itself; a link is Symlink
};

// An open input file. Move-only; closes on destruction.
class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Takes ownership of a descriptor open for reading.
  static InputFile adopt(int fd) { return InputFile(fd); }

  // Reads up to out.size() bytes; 0 at the end of the file. EINTR is retried.
  std::expected<size_t, IoError> read(std::span<uint8_t> out);
  // Reads up to out.size() bytes at `offset` without moving the file position; 0 at or
  // past the end. EINTR is retried. Thread-safe on one file.
  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) const;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  friend class RealFileSystem;
  friend class FaultInjectingFileSystem;
  explicit InputFile(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::optional<IoError> read_fault_;  // set by fault injection: every read fails with it
};

// Small reads of an open file through a buffer; a read at least as large as the buffer
// goes straight to the file. `file` must outlive the reader. One thread.
class BufferedFileReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit BufferedFileReader(InputFile& file) : file_(&file) {}

  // Up to out.size() bytes; 0 at the end of the file.
  std::expected<size_t, IoError> read(std::span<uint8_t> out);

 private:
  InputFile* file_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBufferSize);
  size_t pos_ = 0;
  size_t len_ = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Metadata of `path`; with FollowLinks::Yes that of what a link points to. Never opens
  // the file, so it cannot block on a FIFO or device.
  virtual std::expected<FileInfo, IoError> metadata(const std::filesystem::path& path,
                                                    FollowLinks follow) const = 0;

  // The entries of a folder in the order the system lists them, without "." and "..".
  virtual std::expected<std::vector<DirEntry>, IoError> read_dir(
      const std::filesystem::path& path) const = 0;

  // Opens a regular file for reading (following links). Anything else (a folder, FIFO,
  // socket or device) is refused without a blocking open, as PermissionDenied.
  virtual std::expected<InputFile, IoError> open_input(
      const std::filesystem::path& path) const = 0;
};

class RealFileSystem final : public FileSystem {
 public:
  std::expected<FileInfo, IoError> metadata(const std::filesystem::path& path,
                                            FollowLinks follow) const override;
  std::expected<std::vector<DirEntry>, IoError> read_dir(
      const std::filesystem::path& path) const override;
  std::expected<InputFile, IoError> open_input(const std::filesystem::path& path) const override;
};

// The error for a path that is not a regular file (a folder, FIFO, socket or device) and
// is refused without being opened: kind PermissionDenied, "no es un archivo normal: <path>".
IoError not_a_regular_file(const std::filesystem::path& path);

// A stretch of a file's data: `size` bytes from `offset`.
struct DataRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const DataRange&) const = default;
};

// The first stretch of data of `in` at or after `from`, cut at `end` (the file's size as the
// caller knows it), as the file system tells it (SEEK_DATA, SEEK_HOLE); none when only a
// hole remains before `end`. A file system that keeps no holes answers all of the rest as
// data. Moves the file's position. Errors: the system's.
std::expected<std::optional<DataRange>, IoError> next_data_range(InputFile& in, uint64_t from,
                                                                 uint64_t end);

// Copies up to `count` bytes of `in` from `offset` (the file's position is left alone) to
// the open file `out_fd` at its position: by the kernel (copy_file_range), or through a
// small buffer where the kernel cannot copy between the two files. Answers the bytes
// copied, fewer than `count` only at the end of `in`, or the first read or write error.
std::expected<uint64_t, IoError> copy_file_part(InputFile& in, uint64_t offset, uint64_t count,
                                                int out_fd);

// Appends the rest of `in` to the open file `out_fd` (not opened with O_APPEND, which the
// kernel copy refuses) at its offset: by the kernel
// (copy_file_range), or through a small buffer where the kernel cannot copy between the two
// files. Answers the bytes copied, or the first read or write error.
std::expected<uint64_t, IoError> append_whole_file(InputFile& in, int out_fd);

// The machine's file system; a process-wide object, safe to use from any thread.
const FileSystem& real_file_system();

// Metadata through the real file system.
inline std::expected<FileInfo, IoError> metadata(const std::filesystem::path& path,
                                                 FollowLinks follow = FollowLinks::Yes) {
  return real_file_system().metadata(path, follow);
}

// A FileSystem over another one that fails chosen operations on chosen paths. Paths are
// compared as given, byte for byte. Thread-safe.
class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(const FileSystem& base = real_file_system()) : base_(base) {}

  void fail_metadata(const std::filesystem::path& path, IoError error);
  void fail_open(const std::filesystem::path& path, IoError error);
  // Opening succeeds; every read of the file fails with `error`.
  void fail_reads(const std::filesystem::path& path, IoError error);
  void fail_read_dir(const std::filesystem::path& path, IoError error);

  std::expected<FileInfo, IoError> metadata(const std::filesystem::path& path,
                                            FollowLinks follow) const override;
  std::expected<std::vector<DirEntry>, IoError> read_dir(
      const std::filesystem::path& path) const override;
  std::expected<InputFile, IoError> open_input(const std::filesystem::path& path) const override;

 private:
  std::optional<IoError> find(const std::map<std::string, IoError>& faults,
                              const std::filesystem::path& path) const;

  const FileSystem& base_;
  mutable std::mutex mutex_;
  std::map<std::string, IoError> metadata_faults_;
  std::map<std::string, IoError> open_faults_;
  std::map<std::string, IoError> read_faults_;
  std::map<std::string, IoError> read_dir_faults_;
};

}  // namespace morvek::platform
