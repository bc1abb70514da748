// The sources the zip reader works on: a random-access file, or bytes in memory for tests.
// The writer writes to a platform::OutputFile.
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
  // The same over a file already open as `fd` (kept open by the caller, which may hold a
  // lock on it): the source reads through a duplicate of it. `path` names errors.
  static std::expected<std::unique_ptr<FileSource>, platform::IoError> open_descriptor(
      int fd, const std::filesystem::path& path);
  ~FileSource() override;

  uint64_t size() const override { return size_; }
  std::expected<void, platform::IoError> read_at(uint64_t offset,
                                                 std::span<uint8_t> out) const override;

 private:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  static std::expected<std::unique_ptr<FileSource>, platform::IoError> over(
      int fd, const std::filesystem::path& path);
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

}  // namespace morvek::zip
