// The zip container's fixed facts (PKWARE's application note, WinZip's AES note) and the
// little-endian byte helpers every zip reader and writer of Morvek builds records with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvek::zip {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kZip64EndRecordSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr size_t kMaxCommentSize = 0xffff;

// Values that say "the real one is in the ZIP64 field or record".
inline constexpr uint32_t kZip64Marker32 = 0xffffffff;
inline constexpr uint16_t kZip64Marker16 = 0xffff;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodAes = 99;

inline constexpr uint16_t kFlagEncrypted = 1u << 0;
inline constexpr uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr uint16_t kFlagUtf8 = 1u << 11;

inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraAes = 0x9901;
inline constexpr size_t kAesExtraDataSize = 7;

// Version 4.5 (ZIP64) needed; AES entries announce 5.1. Made by: Unix (3), spec 6.3.
inline constexpr uint16_t kVersionZip64 = 45;
inline constexpr uint16_t kVersionAes = 51;
inline constexpr uint16_t kVersionDefault = 20;
inline constexpr uint16_t kVersionMadeByUnix = (3u << 8) | 63u;

inline constexpr uint32_t kDosDirectoryAttribute = 0x10;

// Appends little-endian integers and byte strings to a record being built.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

 private:
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

// Reads little-endian values from a span. Every read is bounds-checked: a read past the
// end yields nothing and leaves the reader failed, so a record can be parsed straight
// through and checked once with ok().
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t u8() { return static_cast<uint8_t>(get(1)); }
  uint16_t u16() { return static_cast<uint16_t>(get(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get(4)); }
  uint64_t u64() { return get(8); }
  // The next `n` bytes, or an empty span (and failure) when fewer remain.
  std::span<const uint8_t> bytes(size_t n);
  void skip(size_t n) { (void)bytes(n); }

  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  uint64_t get(size_t n);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

uint16_t load_u16(std::span<const uint8_t> data, size_t at);
uint32_t load_u32(std::span<const uint8_t> data, size_t at);
uint64_t load_u64(std::span<const uint8_t> data, size_t at);

// One block of an extra field: its id and its data, inside the area it came from.
struct ExtraBlock {
  uint16_t id;
  std::span<const uint8_t> data;
};

// The first block with `id` in an extra area; blocks that run past the area end the walk.
std::optional<ExtraBlock> find_extra_block(std::span<const uint8_t> extra, uint16_t id);

// The extra area without its blocks of `id` (used when a record is rebuilt with new values).
std::vector<uint8_t> remove_extra_blocks(std::span<const uint8_t> extra, uint16_t id);

}  // namespace morvek::zip
