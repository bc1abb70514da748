/*
 * Sets the method field of central headers to WinZip AES where their extra data carries the AES
 * block but another method is shown. It finds the end record by scanning the file's tail backwards
 * and follows the ZIP64 locator when any end-record field holds its marker. It then reads the
 * central directory, clipped to the file's size, and walks each header and its extra blocks. All
 * access is positional, so the descriptor's offset is untouched, and a malformed structure ends
 * the walk without an error.
 */
#include "core/zip/aes_method_fixup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/zip/zip_format.h"
#include "core/zip/zip_io.h"
#include "platform/output_file.h"

namespace morvek::zip {
namespace {

constexpr size_t kTailSize = 67'584;

// A file open for reading and writing, read and written only at offsets; the caller owns
// the descriptor.
class RawFile {
 public:
  explicit RawFile(int fd) : fd_(fd) {}
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const {
    // Loops because pread may return fewer bytes than asked; an interrupted call is retried, and a
    // 0 return marks the end of the file.
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ArchiveError(platform::IoError::from_errno(errno)));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<bool> read_exact(uint64_t offset, std::span<uint8_t> out) const {
    MORVEK_ASSIGN_OR_RETURN(const size_t got, read_at(offset, out));
    // A short read comes back as false rather than as an error, so each caller decides whether it
    // matters.
    return got == out.size();
  }

  Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) const {
    if (auto ok = platform::write_all_at(fd_, offset, data); !ok) {
      return std::unexpected(ArchiveError(ok.error()));
    }
    return {};
  }

 private:
  int fd_;
};

struct Directory {
  uint64_t entries;
  uint64_t size;
  uint64_t offset;
};

// The directory's place from the end records; none when they cannot be found.
Result<std::optional<Directory>> find_directory(const RawFile& file, uint64_t file_size) {
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kTailSize));
  if (tail_size < kEndRecordSize) return std::nullopt;
  std::vector<uint8_t> tail(tail_size);
  MORVEK_ASSIGN_OR_RETURN(const bool complete, file.read_exact(file_size - tail_size, tail));
  if (!complete) return std::unexpected(ArchiveError(unexpected_end_of_file()));
  std::optional<size_t> found;
  // The first position tested is tail_size - kEndRecordSize and the scan runs down to 0, so the
  // signature nearest the file's end is taken.
  for (size_t pos = tail_size - kEndRecordSize + 1; pos-- > 0;) {
    if (load_u32(tail, pos) == kEndRecordSignature) {
      found = pos;
      break;
    }
  }
  if (!found) return std::nullopt;
  // Total entries, directory size and directory offset sit at bytes 10, 12 and 16 of the end
  // record.
  Directory dir{load_u16(tail, *found + 10), load_u32(tail, *found + 12),
                load_u32(tail, *found + 16)};
  if (dir.entries != kZip64Marker16 && dir.size != kZip64Marker32 && dir.offset != kZip64Marker32) {
    return dir;
  }
  const uint64_t end_position = file_size - tail_size + *found;
  if (end_position < kZip64LocatorSize) return std::nullopt;
  std::vector<uint8_t> locator(kZip64LocatorSize);
  MORVEK_ASSIGN_OR_RETURN(const bool has_locator,
                          file.read_exact(end_position - kZip64LocatorSize, locator));
  // The locator sits directly before the end record, and its bytes 8 to 15 give the ZIP64 end
  // record's offset; that record holds total entries, size and offset at bytes 32, 40 and 48.
  if (!has_locator || load_u32(locator, 0) != kZip64LocatorSignature) return std::nullopt;
  std::vector<uint8_t> record(kZip64EndRecordSize);
  MORVEK_ASSIGN_OR_RETURN(const bool has_record, file.read_exact(load_u64(locator, 8), record));
  if (!has_record || load_u32(record, 0) != kZip64EndRecordSignature) return std::nullopt;
  return Directory{load_u64(record, 32), load_u64(record, 40), load_u64(record, 48)};
}

}  // namespace

Result<void> fix_aes_method_fields(int fd) {
  const RawFile file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(ArchiveError(platform::IoError::from_errno(errno)));
  const auto file_size = static_cast<uint64_t>(st.st_size);

  MORVEK_ASSIGN_OR_RETURN(const std::optional<Directory> dir, find_directory(file, file_size));
  if (!dir || dir->entries == 0) return {};
  // A directory that claims more than the file holds ends where the file does.
  const uint64_t available = dir->offset < file_size ? file_size - dir->offset : 0;
  // The buffer is sized from the directory clipped to the file, then shrunk to what was actually
  // read.
  std::vector<uint8_t> central(static_cast<size_t>(std::min(dir->size, available)));
  MORVEK_ASSIGN_OR_RETURN(const size_t got, file.read_at(dir->offset, central));
  central.resize(got);

  const std::span<const uint8_t> all(central);
  size_t pos = 0;
  for (uint64_t count = 0; count < dir->entries; ++count) {
    if (central.size() - pos < kCentralHeaderSize) break;
    if (load_u32(all, pos) != kCentralHeaderSignature) break;
    const uint16_t method = load_u16(all, pos + 10);
    const size_t name_length = load_u16(all, pos + 28);
    const size_t extra_length = load_u16(all, pos + 30);
    const size_t comment_length = load_u16(all, pos + 32);
    const size_t extra_start = pos + kCentralHeaderSize + name_length;
    if (extra_start > central.size()) break;
    // Bounds are clipped to the bytes read, so a length field that runs past them ends the walk.
    const size_t extra_end = std::min(extra_start + extra_length, central.size());
    size_t block = extra_start;
    while (extra_end - block >= 4) {
      if (load_u16(all, block) == kExtraAes) {
        if (method != kMethodAes) {
          // The method is written little-endian over bytes 10 and 11 of this header, at its
          // absolute file offset; writes already made stay if this one fails.
          const uint8_t value[2] = {kMethodAes & 0xff, kMethodAes >> 8};
          MORVEK_TRY(file.write_at(dir->offset + pos + 10, value));
        }
        break;
      }
      // Each block is a 2-byte id and a 2-byte size followed by its data; for example, a 0x5455
      // block of size 0 moves block on by 4, to the AES block behind it.
      block += 4 + load_u16(all, block + 2);
      if (block > extra_end) break;
    }
    // Advances by the declared lengths, not the clipped ones, so the next header is looked for
    // where the directory places it.
    pos += kCentralHeaderSize + name_length + extra_length + comment_length;
    if (pos > central.size()) break;
  }
  return {};
}

}  // namespace morvek::zip
