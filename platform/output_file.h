// Files Morvek writes: created anew or exclusively, written through a small buffer, and
// removed again when the work they belong to fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/io_error.h"

namespace morvek::platform {

enum class CreateMode {
  Truncate,   // create, or empty an existing file (its old content is lost)
  Exclusive,  // create; fail with EEXIST (kind Other) when the name is taken
};

// A file open for writing through a buffer. Move-only; the destructor closes it without
// flushing (an unfinished file is the caller's to remove).
class OutputFile {
 public:
  static constexpr size_t kDefaultBuffer = 8192;

  // Creates `path` (mode `permissions`, before umask). A link at `path` is not followed.
  static std::expected<OutputFile, IoError> create(const std::filesystem::path& path,
                                                   CreateMode mode,
                                                   mode_t permissions = 0644,
                                                   size_t buffer_size = kDefaultBuffer);

  // Creates a new file in `folder` named `prefix` followed by six random characters, never
  // replacing anything.
  static std::expected<OutputFile, IoError> create_unique(const std::filesystem::path& folder,
                                                          std::string_view prefix,
                                                          size_t buffer_size = kDefaultBuffer);

  // Opens an existing regular file for writing without emptying it (a link is not
  // followed); writes start at offset 0, and close() cuts the file where they end.
  static std::expected<OutputFile, IoError> open_existing(const std::filesystem::path& path,
                                                          size_t buffer_size = kDefaultBuffer);

  // Takes ownership of an open descriptor; `path` names it for removal and messages.
  static OutputFile adopt(int fd, const std::filesystem::path& path,
                          size_t buffer_size = kDefaultBuffer);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `data` (through the buffer); interrupted writes are retried.
  std::expected<void, IoError> write(std::span<const uint8_t> data);
  std::expected<void, IoError> flush();
  // Flushes, then writes `data` at `offset` (for a header reserved at the start) without
  // moving the end where later writes go.
  std::expected<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> data);
  // Flushes, then moves the write position to `offset` (writing over what lies there, as
  // when new entries replace an old central directory).
  std::expected<void, IoError> seek(uint64_t offset);
  // Flushes and closes; the file stays open on failure only long enough to be discarded.
  // After a seek() or open_existing(), whatever lies past the write position is cut off
  // first, so nothing of an older, longer content stays behind.
  std::expected<void, IoError> close();
  // Closes without flushing.
  void discard();

  // Flushes, then writes through a buffer of `size` bytes from now on (1 at least), as a
  // writer handed a file made by someone else wants it.
  std::expected<void, IoError> set_buffer_size(size_t size);

  // Makes every later failure of write(), flush(), write_at(), seek(), skip(), set_length(),
  // copy_from() and close()
  // name `shown` ("IO error for operation on <shown>: ..."): the output the user asked
  // for, when this file is a temporary or part file standing in for it. Without it the
  // failures carry the system's text alone.
  void name_errors_after(const std::filesystem::path& shown);

  // Moves the write position `count` bytes on without writing them. Where that passes the
  // file's end, the file grows to the new position (at the next flush) and the skipped
  // bytes read as zeros, taking no disk space where the file system keeps holes; bytes
  // already in the file stay. Cheap enough to call for every few KiB of a large gap.
  std::expected<void, IoError> skip(uint64_t count);

  // Flushes, then makes the file `size` bytes long at once (ftruncate): past its old end it
  // reads as zeros and takes no disk space where the file system keeps holes. The write
  // position stays where it was. Errors: the system's, among them EFBIG or EINVAL for a
  // length the file system cannot hold (EFBIG past the largest offset there is).
  std::expected<void, IoError> set_length(uint64_t size);

  // Flushes, then copies up to `count` bytes of `in` from `offset` to the write position
  // (copy_file_part: by the kernel where it can) and moves the position past them.
  // Answers the bytes copied, fewer than `count` only at the end of `in`. Errors: the
  // first read or write failure.
  std::expected<uint64_t, IoError> copy_from(InputFile& in, uint64_t offset, uint64_t count);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Bytes accepted by write() and copy_from() so far.
  uint64_t written() const { return written_; }
  // Where the next write() lands: the offset of the end of what was written, buffered
  // bytes included.
  uint64_t position() const { return position_; }

 private:
  std::expected<void, IoError> write_through(std::span<const uint8_t> data);
  // The error of a failed call, named as name_errors_after() asked.
  IoError failure(int code) const;
  IoError failure(const IoError& error) const;
  // Makes the file follow skip(): grown to the skipped position, written from there.
  std::expected<void, IoError> close_gap();

  int fd_ = -1;
  std::filesystem::path path_;
  std::string shown_;  // what failures name; empty: nothing
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t position_ = 0;
  bool cut_at_close_ = false;
  bool gap_ = false;       // skip() moved on to gap_end_; the file has not followed yet
  uint64_t gap_end_ = 0;
};

// Writes all of `data` at `offset` of the open descriptor `fd` (pwrite, retried when
// interrupted or short), leaving the descriptor's own position alone.
std::expected<void, IoError> write_all_at(int fd, uint64_t offset, std::span<const uint8_t> data);

// Sixteen random hexadecimal digits, to make a temporary file's name that nothing else
// takes (the file is still created exclusively). Errors: the random source's.
std::expected<std::string, IoError> random_name_tag();

// True when both paths name one file (the same device and inode, links followed): a hard
// link, a link, or another spelling of the same path. False when either cannot be read.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates a folder and every missing parent.
std::expected<void, IoError> create_folders(const std::filesystem::path& path);

}  // namespace morvek::platform
