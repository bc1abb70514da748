// The files the zip reader and writer work on: a random-access source to read archives
// from (a file, or bytes in memory for tests) and a seekable output that can go back and
// patch what it wrote.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/io_error.h"

namespace morvek::zip {

// Random-access bytes. read_at is const and keeps no position, so one source may be read
// from several threads at once.
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly out.size() bytes at `offset`. Fails when a read fails or the source ends
  // first (the callers check sizes before reading, so that only happens when it shrank).
  virtual std::expected<void, platform::IoError> read_at(uint64_t offset,
                                                         std::span<uint8_t> out) const = 0;
};

// An open regular file; its size is taken at opening.
class FileSource final : public ReadSource {
 public:
  // Errors: the system's, with the path in front.
  static std::expected<std::unique_ptr<FileSource>, platform::IoError> open(
      const std::filesystem::path& path);
  ~FileSource() override;

  uint64_t size() const override { return size_; }
  std::expected<void, platform::IoError> read_at(uint64_t offset,
                                                 std::span<uint8_t> out) const override;

 private:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// Bytes held in memory (the source owns a copy).
class MemorySource final : public ReadSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  std::expected<void, platform::IoError> read_at(uint64_t offset,
                                                 std::span<uint8_t> out) const override;

 private:
  std::vector<uint8_t> bytes_;
};

// The error a source gives when it ends before a read is complete.
platform::IoError unexpected_end_of_file();

// A file written front to back, with patches behind the write position. Writes go through
// a buffer of the size chosen at opening (0: straight to the file). Move-only; one thread.
class OutputFile {
 public:
  enum class Mode {
    CreateOrTruncate,  // a new file, or an existing one emptied
    CreateNew,         // a new file; fails when the name is taken
    Existing,          // an existing file opened for reading and writing, position 0
  };

  static std::expected<OutputFile, platform::IoError> open(const std::filesystem::path& path,
                                                           Mode mode, size_t buffer_size = 0);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data);
  // Overwrites bytes already written, without moving the write position.
  std::expected<void, platform::IoError> write_at(uint64_t offset, std::span<const uint8_t> data);
  // Moves the write position (used when appending over an old central directory).
  std::expected<void, platform::IoError> seek(uint64_t offset);
  uint64_t position() const { return position_; }

  std::expected<void, platform::IoError> flush();
  // Flushes, cuts the file at the write position (so nothing of an older, longer content
  // stays behind) and closes it.
  std::expected<void, platform::IoError> close();

 private:
  OutputFile(int fd, size_t buffer_size) : fd_(fd) { buffer_.reserve(buffer_size); }
  std::expected<void, platform::IoError> write_fully(std::span<const uint8_t> data);

  int fd_ = -1;
  uint64_t position_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace morvek::zip
