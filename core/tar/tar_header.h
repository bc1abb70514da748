// The 512-byte tar header: building the GNU headers Morvek writes, and reading the fields
// of any header (GNU, ustar or pre-POSIX). Pure functions; no input/output.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvek::tar {

inline constexpr size_t kBlockSize = 512;
using Block = std::array<uint8_t, kBlockSize>;

// Type flags.
inline constexpr char kTypeFile = '0';
inline constexpr char kTypeOldFile = '\0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeCharDevice = '3';
inline constexpr char kTypeBlockDevice = '4';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeContiguous = '7';
inline constexpr char kTypeGnuSparse = 'S';
inline constexpr char kTypeGnuDumpDir = 'D';
inline constexpr char kTypeGnuVolumeLabel = 'V';
inline constexpr char kTypeGnuLongName = 'L';
inline constexpr char kTypeGnuLongLink = 'K';
inline constexpr char kTypePaxHeader = 'x';
inline constexpr char kTypeSolarisPaxHeader = 'X';
inline constexpr char kTypePaxGlobal = 'g';

// Names of this many bytes or more go into a GNU long-name record.
inline constexpr size_t kNameFieldSize = 100;

// The bytes that start one entry in the GNU flavour: a names of 100 bytes or more first
// gets a long-name record (type 'L', named "././@LongLink", holding the name and a NUL),
// then comes the entry's own header (its name field holds the name's first bytes, cut at
// a UTF-8 character boundary). Mode is written as seven octal digits, size and mtime as
// eleven (base-256 when they do not fit); user and group fields stay zero bytes; the
// checksum is computed over the finished header.
std::vector<uint8_t> gnu_entry_header(std::string_view name, char type, uint32_t mode,
                                      uint64_t size, uint64_t mtime);

// Zero bytes that pad `size` bytes of data to a whole number of blocks.
inline size_t padding_after(uint64_t size) {
  return static_cast<size_t>((kBlockSize - size % kBlockSize) % kBlockSize);
}

// Field views of a header block.
struct HeaderView {
  const Block& block;

  char type() const { return static_cast<char>(block[156]); }
  std::span<const uint8_t> name() const { return field(0, 100); }
  std::span<const uint8_t> mode() const { return field(100, 8); }
  std::span<const uint8_t> size() const { return field(124, 12); }
  std::span<const uint8_t> mtime() const { return field(136, 12); }
  std::span<const uint8_t> checksum() const { return field(148, 8); }
  std::span<const uint8_t> link_name() const { return field(157, 100); }
  std::span<const uint8_t> magic() const { return field(257, 6); }
  std::span<const uint8_t> version() const { return field(263, 2); }
  std::span<const uint8_t> prefix() const { return field(345, 155); }

  // True for the POSIX ustar magic "ustar" NUL with version "00" (not the GNU "ustar  ").
  bool is_posix_ustar() const;

 private:
  std::span<const uint8_t> field(size_t offset, size_t length) const {
    return std::span<const uint8_t>(block).subspan(offset, length);
  }
};

// A field's text up to its first NUL.
std::string field_text(std::span<const uint8_t> field);

// A numeric field: octal digits (leading spaces allowed, ended by a space, a NUL or the
// field's end) or GNU base-256 (first byte 0x80 positive, 0xFF negative). An empty field
// (only NULs and spaces, as GNU tar leaves the size of a volume label) is 0, as GNU tar,
// bsdtar and python read it. None when the field holds something else that is no number,
// or one out of the 64-bit range.
std::optional<int64_t> parse_number(std::span<const uint8_t> field);

// A decimal number that is the whole of `text` (with a '-' only for a signed T), as pax
// records and sparse maps write them; none otherwise or out of T's range.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Whether the stored checksum matches the block (as unsigned or, for old writers, signed
// byte sums).
bool checksum_matches(const Block& block);

bool is_zero_block(const Block& block);

}  // namespace morvek::tar
