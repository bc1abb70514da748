/*
 * Reads and writes the low-level pieces of the 7z header: the 32-byte signature header with a CRC
 * over its last 20 bytes, 7z variable-length numbers, most-significant-bit-first bit vectors with
 * an all-defined shortcut, little-endian integers, and names between UTF-8 and UTF-16LE.
 * ByteCursor consumes a span from the front; each read shrinks it or returns nullopt when too few
 * bytes are left. ByteSink appends to a vector in the layout ByteCursor reads, so the writer and
 * reader share one encoding.
 */
#include "core/sevenzip/sevenzip_format.h"

#include <algorithm>

#include "core/codec/crc32.h"
#include "platform/path_text.h"

namespace morvek::sevenzip {
namespace {

// Little-endian over the whole span; callers pass at most 8 bytes.
uint64_t load_le(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

void store_le(uint8_t* out, uint64_t value, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Most significant byte first, with no leading zeros; the do-while gives Copy (0) a single 0 byte.
// For example, 0x030101 gives {03, 01, 01}.
std::vector<uint8_t> method_id_bytes(Method method) {
  uint64_t id = static_cast<uint64_t>(method);
  std::vector<uint8_t> bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<uint8_t>(id));
    id >>= 8;
  } while (id != 0);
  return bytes;
}

std::expected<StartHeader, std::string> parse_signature_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSignatureHeaderSize ||
      !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
    return std::unexpected(std::string("no es un archivo 7z"));
  }
  // Only the major version is checked; the minor version byte is ignored.
  if (bytes[6] != kFormatMajorVersion) {
    return std::unexpected(std::string("versión de 7z no soportada"));
  }
  const uint32_t stored_crc = static_cast<uint32_t>(load_le(bytes.subspan(8, 4)));
  // The CRC stored at bytes 8–11 covers bytes 12–31, the three next-header fields.
  if (codec::crc32_update(0, bytes.subspan(12, 20)) != stored_crc) {
    return std::unexpected(std::string("cabecera de inicio 7z dañada"));
  }
  StartHeader start;
  start.next_header_offset = load_le(bytes.subspan(12, 8));
  start.next_header_size = load_le(bytes.subspan(20, 8));
  start.next_header_crc = static_cast<uint32_t>(load_le(bytes.subspan(28, 4)));
  return start;
}

std::array<uint8_t, kSignatureHeaderSize> build_signature_header(const StartHeader& start) {
  std::array<uint8_t, kSignatureHeaderSize> out{};
  std::copy(kSignature.begin(), kSignature.end(), out.begin());
  out[6] = kFormatMajorVersion;
  out[7] = kFormatMinorVersion;
  store_le(out.data() + 12, start.next_header_offset, 8);
  store_le(out.data() + 20, start.next_header_size, 8);
  store_le(out.data() + 28, start.next_header_crc, 4);
  // Computed last, because it covers the fields stored just above.
  store_le(out.data() + 8, codec::crc32_update(0, std::span(out).subspan(12, 20)), 4);
  return out;
}

std::optional<uint8_t> ByteCursor::byte() {
  if (data_.empty()) return std::nullopt;
  const uint8_t value = data_[0];
  data_ = data_.subspan(1);
  return value;
}

// Each leading 1 bit of the first byte adds one little-endian byte, and the first byte's remaining
// low bits become the top. For example, 0x85 0x34: bit 0x80 is set, so 0x34 is read; bit 0x40 is
// clear, so 0x85 & 0x3F = 5 goes on top, giving 0x0534. A first byte of 0xFF takes eight following
// bytes.
std::optional<uint64_t> ByteCursor::number() {
  auto first = byte();
  if (!first) return std::nullopt;
  uint8_t mask = 0x80;
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    if ((*first & mask) == 0) {
      const uint64_t high = *first & (mask - 1u);
      return value | (high << (8 * i));
    }
    auto next = byte();
    if (!next) return std::nullopt;
    value |= uint64_t{*next} << (8 * i);
    mask = static_cast<uint8_t>(mask >> 1);
  }
  return value;
}

std::optional<uint32_t> ByteCursor::uint32() {
  auto raw = bytes(4);
  if (!raw) return std::nullopt;
  return static_cast<uint32_t>(load_le(*raw));
}

std::optional<uint64_t> ByteCursor::uint64() {
  auto raw = bytes(8);
  if (!raw) return std::nullopt;
  return load_le(*raw);
}

std::optional<std::span<const uint8_t>> ByteCursor::bytes(uint64_t count) {
  if (count > data_.size()) return std::nullopt;
  auto out = data_.first(static_cast<size_t>(count));
  data_ = data_.subspan(static_cast<size_t>(count));
  return out;
}

std::optional<std::vector<bool>> ByteCursor::bits(uint64_t count) {
  // Checked against what is left before anything is allocated.
  auto raw = bytes((count + 7) / 8);
  if (!raw) return std::nullopt;
  std::vector<bool> out(static_cast<size_t>(count));
  // Bit i lives in byte i/8, at bit 7 − i%8.
  for (size_t i = 0; i < out.size(); ++i) out[i] = ((*raw)[i / 8] >> (7 - i % 8)) & 1;
  return out;
}

std::optional<std::vector<bool>> ByteCursor::defined_bits(uint64_t count) {
  auto all = byte();
  if (!all) return std::nullopt;
  if (*all == 0) return bits(count);
  if (count > data_.size() * 8 + 64) return std::nullopt;  // no count beyond what can follow
  return std::vector<bool>(static_cast<size_t>(count), true);
}

// Picks the fewest extra bytes whose capacity (7, 14, 21… bits) holds the value. For example,
// 0x1234 needs 14 bits: the first byte is 0x80 | 0x12 = 0x92, followed by 0x34. Values of 2^56 and
// up fall through to 0xFF plus eight bytes.
void ByteSink::number(uint64_t value) {
  for (size_t extra = 0; extra < 8; ++extra) {
    const uint32_t capacity = static_cast<uint32_t>(8 * extra + 7 - extra);
    if (value < (uint64_t{1} << capacity)) {
      const uint8_t marker = static_cast<uint8_t>(0xFF00u >> extra);
      out_.push_back(static_cast<uint8_t>(marker | (value >> (8 * extra))));
      for (size_t i = 0; i < extra; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
      return;
    }
  }
  out_.push_back(0xFF);
  uint64(value);
}

void ByteSink::uint32(uint32_t value) {
  uint8_t raw[4];
  store_le(raw, value, 4);
  bytes(raw);
}

void ByteSink::uint64(uint64_t value) {
  uint8_t raw[8];
  store_le(raw, value, 8);
  bytes(raw);
}

void ByteSink::bits(const std::vector<bool>& bits) {
  uint8_t current = 0;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) current = static_cast<uint8_t>(current | (0x80u >> (i % 8)));
    if (i % 8 == 7) {
      out_.push_back(current);
      current = 0;
    }
  }
  // A partial last byte is padded with zero bits.
  if (bits.size() % 8 != 0) out_.push_back(current);
}

void ByteSink::defined_bits(const std::vector<bool>& bits) {
  if (std::all_of(bits.begin(), bits.end(), [](bool b) { return b; })) {
    byte(1);
  } else {
    byte(0);
    this->bits(bits);
  }
}

// The decoding loop reads the continuation bytes each lead byte announces without bounds checks,
// so it depends on the text having passed through to_valid_utf8 first. Code points of 0x10000 and
// up become surrogate pairs; for example, 0x1F600 minus 0x10000 is 0xF600, which gives 0xD83D and
// 0xDE00.
std::vector<uint8_t> utf16le_from_utf8(std::string_view text) {
  const std::string valid = platform::to_valid_utf8(text);
  std::vector<uint8_t> out;
  out.reserve(valid.size() * 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<uint8_t>(valid[i]);
    uint32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 < 0xE0) {
      cp = b0 & 0x1Fu;
      len = 2;
    } else if (b0 < 0xF0) {
      cp = b0 & 0x0Fu;
      len = 3;
    } else {
      cp = b0 & 0x07u;
      len = 4;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(valid[i + k]) & 0x3Fu);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string utf8_from_utf16(std::span<const uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    platform::append_utf8(out, cp);
  }
  return out;
}

}  // namespace morvek::sevenzip
