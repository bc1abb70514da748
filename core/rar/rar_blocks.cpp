#include "core/rar/rar_blocks.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/crc32.h"

namespace morvek {
namespace {

constexpr std::string_view kSignature5 = {"Rar!\x1A\x07\x01\x00", 8};
constexpr std::string_view kSignature4 = {"Rar!\x1A\x07\x00", 7};  // RAR 1.5 to 4
constexpr std::string_view kSignature14 = "RE~^";                   // RAR 1.4
// A self-extracting program in front of the archive is at most this long.
constexpr uint64_t kMaxPrefix = 1 << 20;

// RAR 5 header types and flags.
constexpr uint64_t kType5Encryption = 4;
constexpr uint64_t kType5End = 5;
constexpr uint64_t kFlag5Extra = 0x01;
constexpr uint64_t kFlag5Data = 0x02;
constexpr uint64_t kEnd5MoreVolumes = 0x01;
constexpr uint64_t kMaxHeader5 = 2 << 20;
constexpr uint64_t kCipherBlock = 16;

// RAR 1.5 to 4 block types and flags.
constexpr uint8_t kType4Main = 0x73;
constexpr uint8_t kType4File = 0x74;
constexpr uint8_t kType4Service = 0x7A;
constexpr uint8_t kType4End = 0x7B;
constexpr uint16_t kFlag4LongBlock = 0x8000;
constexpr uint16_t kFlag4MainEncrypted = 0x0080;
// Main-header flags that only RAR 2.9 and later write (new volume numbering, first volume).
constexpr uint16_t kFlag4MainSince29 = 0x0010 | 0x0100;
constexpr uint16_t kFlag4FileLarge = 0x0100;
constexpr uint16_t kFlag4FileExtTime = 0x1000;  // written since RAR 2.9
constexpr uint16_t kFlag4EndMoreVolumes = 0x0001;
constexpr size_t kBase4 = 7;             // crc, type, flags, size
constexpr size_t kMainFixed4 = 13;       // the main header's fixed fields
constexpr size_t kFileFixed4 = 32;       // a file header up to its name
constexpr size_t kFileLarge4 = 40;       // with the high halves of its sizes
constexpr size_t kFileVersionAt4 = 24;   // version needed to extract
constexpr uint8_t kVersion29 = 29;

uint32_t le(std::span<const uint8_t> bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[at + i];
  return value;
}

uint32_t crc_of(std::span<const uint8_t> bytes) { return codec::crc32_update(0, bytes); }

// Reads exactly `count` bytes at `offset`, or none (a short file or a read failure).
std::optional<std::vector<uint8_t>> read_exactly(const platform::InputFile& file, uint64_t offset,
                                                 size_t count) {
  std::vector<uint8_t> out(count);
  size_t got = 0;
  while (got < count) {
    auto n = file.read_at(offset + got, std::span(out).subspan(got));
    if (!n || *n == 0) return std::nullopt;
    got += *n;
  }
  return out;
}

// A RAR 5 variable-length number: seven bits a byte, low first, the top bit saying that
// another byte follows; at most ten bytes.
struct VarReader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  std::optional<uint64_t> next() {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 70 && at < bytes.size(); shift += 7) {
      const uint8_t b = bytes[at++];
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
};

RarEnding walk5(const platform::InputFile& file, uint64_t size, uint64_t pos) {
  for (;;) {
    // CRC-32, then the header's size, then that many bytes of header.
    const size_t prefix = static_cast<size_t>(std::min<uint64_t>(size - pos, 4 + 3));
    const auto start = read_exactly(file, pos, prefix);
    if (!start || prefix < 5) return RarEnding::Damaged;
    VarReader size_field{std::span(*start).subspan(4)};
    const auto header_size = size_field.next();
    if (!header_size || *header_size == 0 || *header_size > kMaxHeader5) return RarEnding::Damaged;
    const uint64_t header_start = pos + 4 + size_field.at;
    if (*header_size > size - header_start) return RarEnding::Damaged;
    const auto covered = read_exactly(file, pos + 4, size_field.at + *header_size);
    if (!covered || crc_of(*covered) != le(*start, 0, 4)) return RarEnding::Damaged;

    VarReader fields{std::span(*covered).subspan(size_field.at)};
    const auto type = fields.next();
    const auto flags = fields.next();
    if (!type || !flags) return RarEnding::Damaged;
    if ((*flags & kFlag5Extra) != 0 && !fields.next()) return RarEnding::Damaged;
    uint64_t data_size = 0;
    if ((*flags & kFlag5Data) != 0) {
      const auto data = fields.next();
      if (!data) return RarEnding::Damaged;
      data_size = *data;
    }
    const uint64_t header_end = header_start + *header_size;
    if (*type == kType5Encryption) {
      // Every later header is its 16-byte starting vector and whole cipher blocks, and so
      // is every data area.
      const uint64_t rest = size - header_end;
      return rest >= 2 * kCipherBlock && rest % kCipherBlock == 0 ? RarEnding::Encrypted
                                                                  : RarEnding::Damaged;
    }
    if (*type == kType5End) {
      const auto end_flags = fields.next();
      if (!end_flags) return RarEnding::Damaged;
      return (*end_flags & kEnd5MoreVolumes) != 0 ? RarEnding::MoreVolumes : RarEnding::Complete;
    }
    if (data_size > size - header_end) return RarEnding::Damaged;
    pos = header_end + data_size;
    if (pos == size) return RarEnding::Damaged;  // the end block is missing
  }
}

// Whether a RAR 1.5-4 header's checksum (the low half of the CRC-32 of the header after
// the checksum) holds. Blocks of the old kinds between the main header and the end block
// (comments, authenticity, recovery) checked less than their whole header, so they are
// taken as they are; a main header that holds an old comment was checked over its fixed
// fields only.
bool checksum4_holds(std::span<const uint8_t> header, uint8_t type) {
  const uint32_t stored = le(header, 0, 2);
  switch (type) {
    case kType4Main:
      return (crc_of(header.subspan(2)) & 0xFFFF) == stored ||
             (crc_of(header.subspan(2, kMainFixed4 - 2)) & 0xFFFF) == stored;
    case kType4File:
    case kType4Service:
    case kType4End:
      return (crc_of(header.subspan(2)) & 0xFFFF) == stored;
    default:
      return true;
  }
}

RarEnding walk4(const platform::InputFile& file, uint64_t size, uint64_t pos) {
  // Archives written before RAR 2.9 have no end block: their last block, which is a file's
  // (no such archive is empty), ends where the file does. Later ones show what wrote them
  // and have one.
  bool end_block_expected = false;
  bool file_seen = false;
  for (;;) {
    if (pos == size) {
      return end_block_expected || !file_seen ? RarEnding::Damaged : RarEnding::Complete;
    }
    const auto base = read_exactly(file, pos, kBase4);
    if (!base) return RarEnding::Damaged;
    const uint8_t type = (*base)[2];
    const auto flags = static_cast<uint16_t>(le(*base, 3, 2));
    const uint32_t header_size = le(*base, 5, 2);
    if (type < kType4Main || type > kType4End) return RarEnding::Damaged;
    if (header_size < kBase4 || header_size > size - pos) return RarEnding::Damaged;
    const auto header = read_exactly(file, pos, header_size);
    if (!header || !checksum4_holds(*header, type)) return RarEnding::Damaged;

    uint64_t data_size = 0;
    if (type == kType4Main) {
      if (header_size < kMainFixed4) return RarEnding::Damaged;
      if ((flags & kFlag4MainSince29) != 0) end_block_expected = true;
      if ((flags & kFlag4MainEncrypted) != 0) return RarEnding::Encrypted;
    } else if (type == kType4File || type == kType4Service) {
      const bool large = (flags & kFlag4FileLarge) != 0;
      if (header_size < (large ? kFileLarge4 : kFileFixed4)) return RarEnding::Damaged;
      file_seen = true;
      data_size = le(*header, 7, 4);
      if (large) data_size |= static_cast<uint64_t>(le(*header, kFileFixed4, 4)) << 32;
      if (type == kType4Service || (*header)[kFileVersionAt4] >= kVersion29 ||
          (flags & kFlag4FileExtTime) != 0) {
        end_block_expected = true;
      }
    } else if (type == kType4End) {
      return (flags & kFlag4EndMoreVolumes) != 0 ? RarEnding::MoreVolumes : RarEnding::Complete;
    } else if ((flags & kFlag4LongBlock) != 0) {
      if (header_size < kBase4 + 4) return RarEnding::Damaged;
      data_size = le(*header, kBase4, 4);
    }
    if (data_size > size - pos - header_size) return RarEnding::Damaged;
    pos += header_size + data_size;
  }
}

bool starts_with(std::span<const uint8_t> bytes, size_t at, std::string_view signature) {
  return bytes.size() - at >= signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin() + at,
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

}  // namespace

RarEnding rar_ending(const platform::InputFile& file, uint64_t size) {
  // The signature is nearly always at the start; only then is the prefix searched.
  for (const uint64_t span : {uint64_t{kSignature5.size()}, kMaxPrefix + kSignature5.size()}) {
    const auto bytes = read_exactly(file, 0, static_cast<size_t>(std::min(size, span)));
    if (!bytes) return RarEnding::Damaged;
    // A RAR 1.4 signature counts only at the start: a program in front of a later archive
    // may hold those four bytes as text.
    if (span == kSignature5.size() && starts_with(*bytes, 0, kSignature14)) return RarEnding::Unknown;
    const size_t last = span == kSignature5.size() ? 1 : bytes->size();
    for (size_t at = 0; at < last && at < bytes->size(); ++at) {
      if (starts_with(*bytes, at, kSignature5)) return walk5(file, size, at + kSignature5.size());
      if (starts_with(*bytes, at, kSignature4)) return walk4(file, size, at + kSignature4.size());
    }
    if (size <= span) break;
  }
  return RarEnding::Damaged;
}

}  // namespace morvek
