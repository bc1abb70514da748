// The 7z container's building blocks shared by the reader and the writer: the signature
// header, the property and method identifiers, the variable-length numbers and bit
// vectors of the header, and names as UTF-16LE.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvek::sevenzip {

inline constexpr std::array<uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr size_t kSignatureHeaderSize = 32;
inline constexpr uint8_t kFormatMajorVersion = 0;
inline constexpr uint8_t kFormatMinorVersion = 4;

// Property identifiers of the header.
enum Property : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kComment = 0x16,
  kEncodedHeader = 0x17,
  kStartPos = 0x18,
  kDummy = 0x19,
};

// Coder method identifiers, as the big-endian number of their id bytes.
enum class Method : uint64_t {
  Copy = 0x00,
  Delta = 0x03,
  X86 = 0x03030103,
  Bcj2 = 0x0303011B,
  PowerPc = 0x03030205,
  Ia64 = 0x03030401,
  Arm = 0x03030501,
  ArmThumb = 0x03030701,
  Sparc = 0x03030805,
  Arm64 = 0x0A,
  Lzma = 0x030101,
  Lzma2 = 0x21,
  Ppmd = 0x030401,
  Deflate = 0x040108,
  Bzip2 = 0x040202,
  Aes = 0x06F10701,
};

// The id bytes of a method (big-endian, no leading zero bytes; Copy is one 0 byte).
std::vector<uint8_t> method_id_bytes(Method method);

// The signature header's fields after the signature and version.
struct StartHeader {
  uint64_t next_header_offset = 0;  // from the end of the signature header
  uint64_t next_header_size = 0;
  uint32_t next_header_crc = 0;
};

// Parses the 32 bytes at the start of an archive. Errors (a text): not a 7z archive, an
// unsupported major version, or a damaged start header.
std::expected<StartHeader, std::string> parse_signature_header(std::span<const uint8_t> bytes);
std::array<uint8_t, kSignatureHeaderSize> build_signature_header(const StartHeader& start);

// Reads header bytes; every read checks what is left. A failed read leaves the cursor
// unusable: callers stop at the first error.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> data) : data_(data) {}

  std::optional<uint8_t> byte();
  // The 7z variable-length number (1 to 9 bytes).
  std::optional<uint64_t> number();
  std::optional<uint32_t> uint32();
  std::optional<uint64_t> uint64();
  // `count` bytes, or none when fewer are left.
  std::optional<std::span<const uint8_t>> bytes(uint64_t count);
  // A bit vector of `count` bits, most significant bit first.
  std::optional<std::vector<bool>> bits(uint64_t count);
  // "All defined" byte, then a bit vector when it is 0.
  std::optional<std::vector<bool>> defined_bits(uint64_t count);

  size_t remaining() const { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

// Appends header bytes.
class ByteSink {
 public:
  void byte(uint8_t value) { out_.push_back(value); }
  void number(uint64_t value);
  void uint32(uint32_t value);
  void uint64(uint64_t value);
  void bytes(std::span<const uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void bits(const std::vector<bool>& bits);
  // "All defined" (1) or 0 and the bit vector.
  void defined_bits(const std::vector<bool>& bits);

  std::vector<uint8_t>& data() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// UTF-8 (invalid sequences replaced by U+FFFD) to UTF-16LE bytes, without a terminator.
std::vector<uint8_t> utf16le_from_utf8(std::string_view text);
// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::span<const uint16_t> units);

}  // namespace morvek::sevenzip
