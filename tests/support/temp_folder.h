// Test helpers: a private temporary folder removed at the end of the test, and small file
// makers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvek::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view content);

// A file of `size` bytes that takes no disk space (all zeros).
void make_sparse_file(const std::filesystem::path& path, uint64_t size);

// `size` bytes of reproducible pseudo-random data (incompressible).
std::string random_bytes(size_t size, uint32_t seed = 1);

std::string read_file(const std::filesystem::path& path);

// Up to `size` bytes of `path` from `offset` (fewer where the file ends): a look into a
// file too large to read whole.
std::string read_file_part(const std::filesystem::path& path, uint64_t offset, size_t size);

}  // namespace morvek::testing
