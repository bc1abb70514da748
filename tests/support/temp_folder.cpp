/*
 * Gives each test a uniquely named folder under TMPDIR, or /tmp when that is unset or empty, which
 * the destructor deletes along with everything inside it. Also provides helpers that write, size
 * and read back files byte for byte. The writers create missing parent folders first, and failures
 * are reported as std::runtime_error.
 */
#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace morvek::testing {

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvek-test-XXXXXX";
  // mkdtemp fills in the trailing XXXXXX inside pattern's own buffer, so pattern holds the created
  // name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Errors are collected here rather than thrown, because a destructor must not throw; a failed
  // removal just leaves the folder behind.
  std::error_code ignored;
  // Tests may have closed folders to everyone; open them again so they can be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open or a failed write both leave the stream failed, so this one check covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void make_sparse_file(const std::filesystem::path& path, uint64_t size) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate grows the empty file to size without writing any data. On failure the descriptor is
  // closed before throwing.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make sparse file " + path.string());
  }
  ::close(fd);
}

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  // Keeps the low 8 bits of each 32-bit draw, so the same seed and size always give the same
  // string.
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read_file_part(const std::filesystem::path& path, uint64_t offset, size_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // Shrinks the result to the bytes actually read: offset 90 and size 20 on a 100-byte file give
  // 10 bytes.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace morvek::testing
