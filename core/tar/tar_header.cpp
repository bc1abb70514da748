/*
 * Builds the bytes that open one GNU-flavour tar entry, and reads the numeric and text fields of
 * any 512-byte header. gnu_entry_header may first add a long-name record, then adds the entry
 * header built by gnu_header. gnu_header fills fields with put_number and put_text, then seals the
 * block with finish_checksum, since the checksum covers every other byte. On the reading side,
 * parse_number, field_text and checksum_matches work on HeaderView field spans. checksum_matches
 * uses unsigned_sum, as the writer does, so both count the checksum field as eight spaces.
 */
#include "core/tar/tar_header.h"

#include <algorithm>
#include <cstring>

namespace morvek::tar {
namespace {

constexpr std::string_view kLongLinkName = "././@LongLink";
constexpr std::string_view kGnuMagic = "ustar  ";  // magic "ustar " and version " \0"
constexpr size_t kChecksumOffset = 148;
constexpr size_t kChecksumSize = 8;

// Octal digits filling the field but its last byte, which stays NUL; base-256 when the
// value needs more digits than that.
void put_number(Block& block, size_t offset, size_t length, uint64_t value) {
  const size_t digits = length - 1;
  // Octal is used when the value fits in digits*3 bits: a length-8 mode field takes 7 digits, up
  // to 2^21 - 1, and a length-12 size field takes 11, up to 2^33 - 1. The first test keeps the
  // shift below 64 bits.
  if (digits * 3 >= 64 || value < (uint64_t{1} << (digits * 3))) {
    for (size_t i = 0; i < digits; ++i) {
      block[offset + digits - 1 - i] = static_cast<uint8_t>('0' + (value & 7));
      value >>= 3;
    }
    block[offset + digits] = 0;
    return;
  }
  // Base-256 puts the marker byte 0x80 first, then the value big-endian in the remaining bytes. It
  // writes from the last byte back until the value runs out, and leftover bytes stay zero.
  block[offset] = 0x80;
  for (size_t i = 1; i < length; ++i) block[offset + i] = 0;
  for (size_t i = length - 1; i >= 1 && value != 0; --i) {
    block[offset + i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

void put_text(Block& block, size_t offset, std::string_view text) {
  std::memcpy(block.data() + offset, text.data(), text.size());
}

uint32_t unsigned_sum(const Block& block) {
  uint32_t sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    // The checksum field counts as eight spaces whatever it holds, so the sum is the same before
    // and after the checksum is written.
    const bool in_checksum = i >= kChecksumOffset && i < kChecksumOffset + kChecksumSize;
    sum += in_checksum ? uint32_t{' '} : block[i];
  }
  return sum;
}

void finish_checksum(Block& block) {
  // The sum is at most 512 * 255 = 130560, which is under 8^6 = 262144, so six octal digits always
  // hold it.
  const uint32_t sum = unsigned_sum(block);
  // Six octal digits, NUL, space: the traditional layout.
  for (size_t i = 0; i < 6; ++i) {
    block[kChecksumOffset + 5 - i] = static_cast<uint8_t>('0' + ((sum >> (3 * i)) & 7));
  }
  block[kChecksumOffset + 6] = 0;
  block[kChecksumOffset + 7] = ' ';
}

Block gnu_header(std::string_view name_field, char type, uint32_t mode, uint64_t size,
                 uint64_t mtime) {
  Block block{};
  put_text(block, 0, name_field.substr(0, kNameFieldSize));
  put_number(block, 100, 8, mode);
  put_number(block, 124, 12, size);
  put_number(block, 136, 12, mtime);
  block[156] = static_cast<uint8_t>(type);
  put_text(block, 257, kGnuMagic);
  // This must come last, because the checksum sums every byte already placed.
  finish_checksum(block);
  return block;
}

// The longest start of `name` that fits the name field without splitting a character.
std::string_view name_field_part(std::string_view name) {
  // Backs up while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). For 99 ASCII bytes
  // followed by a two-byte character, the cut starts at 100, finds a continuation byte there and
  // stops at 99. A name of exactly 100 ASCII bytes keeps all 100, filling the field with no NUL.
  size_t cut = std::min(name.size(), kNameFieldSize);
  while (cut > 0 && cut < name.size() && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<uint8_t> gnu_entry_header(std::string_view name, char type, uint32_t mode,
                                      uint64_t size, uint64_t mtime) {
  std::vector<uint8_t> out;
  if (name.size() >= kNameFieldSize) {
    // For a 300-byte name the record holds 301 bytes, padded with 211 zeros to one block, so the
    // output spans three blocks.
    const uint64_t record_size = name.size() + 1;  // the name and its NUL
    append(out, gnu_header(kLongLinkName, kTypeGnuLongName, 0644, record_size, 0));
    append(out, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    // Adds the name's NUL and the zero padding in one step, which keeps the entry header on a
    // block boundary.
    out.resize(out.size() + 1 + padding_after(record_size), 0);
  }
  append(out, gnu_header(name_field_part(name), type, mode, size, mtime));
  return out;
}

bool HeaderView::is_posix_ustar() const {
  static constexpr uint8_t kMagic[] = {'u', 's', 't', 'a', 'r', 0};
  static constexpr uint8_t kVersion[] = {'0', '0'};
  return std::equal(magic().begin(), magic().end(), std::begin(kMagic)) &&
         std::equal(version().begin(), version().end(), std::begin(kVersion));
}

std::string field_text(std::span<const uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

std::optional<int64_t> parse_number(std::span<const uint8_t> field) {
  if (field.empty()) return std::nullopt;
  // 0x80 marks a positive base-256 value and 0xFF a negative one; any other leading byte is read
  // as octal.
  if (field[0] == 0x80 || field[0] == 0xFF) {
    const bool negative = field[0] == 0xFF;
    // Eight bytes of value at most, with room for the sign.
    uint64_t value = negative ? ~uint64_t{0} : 0;
    // Bytes more than eight from the end lie above 64 bits. In a 12-byte field, the three bytes
    // after the marker must be 0x00 (or 0xFF when negative) and the last eight form the value.
    // Starting a negative value at all ones supplies the sign extension for fields shorter than
    // nine bytes.
    const size_t significant = field.size() - 1;
    for (size_t i = 1; i < field.size(); ++i) {
      if (significant - (i - 1) > 8) {
        // A byte above the 64 bits must only extend the sign.
        if (field[i] != (negative ? 0xFF : 0x00)) return std::nullopt;
        continue;
      }
      value = (value << 8) | field[i];
    }
    const auto result = static_cast<int64_t>(value);
    // Rejects a positive field whose top value bit is set, and a negative one whose top bit is
    // clear, since neither fits int64_t.
    if ((result < 0) != negative) return std::nullopt;
    return result;
  }
  // This is checked before the octal reader, which would otherwise reject a field with no digits.
  if (std::all_of(field.begin(), field.end(), [](uint8_t b) { return b == 0 || b == ' '; })) {
    return 0;
  }
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Refuses any shift that would pass INT64_MAX, so 23 sevens (69 bits) give none.
    if (value > (uint64_t{INT64_MAX} >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  // A space or NUL ends the number and anything after it is ignored; any other byte straight after
  // the digits rejects the field.
  if (i < field.size() && field[i] != ' ' && field[i] != 0) return std::nullopt;
  return static_cast<int64_t>(value);
}

bool checksum_matches(const Block& block) {
  const auto stored = parse_number(HeaderView{block}.checksum());
  if (!stored) return false;
  // Falls back to summing bytes as signed int8 values, so a byte 0xFF counts as -1 instead of 255.
  if (*stored == static_cast<int64_t>(unsigned_sum(block))) return true;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    const bool in_checksum = i >= kChecksumOffset && i < kChecksumOffset + kChecksumSize;
    signed_sum += in_checksum ? ' ' : static_cast<int8_t>(block[i]);
  }
  return *stored == signed_sum;
}

bool is_zero_block(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace morvek::tar
