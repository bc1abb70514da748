/*
 * Decodes little-endian values and walks zip extra areas. ByteReader hands out bounds-checked
 * slices, get builds integers from them, and the two extra-area helpers step a reader through id,
 * size and data triples. The load_ functions read at a fixed offset and leave bounds checking to
 * the caller.
 */
#include "core/zip/zip_format.h"

namespace morvek::zip {

std::span<const uint8_t> ByteReader::bytes(size_t n) {
  // Written as size minus position rather than position plus n, so a huge n cannot overflow. Once
  // the reader has failed, every later read fails too.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint64_t ByteReader::get(size_t n) {
  auto b = bytes(n);
  uint64_t v = 0;
  // Byte i fills bits 8i to 8i+7, so the bytes 34 12 give 0x1234. A failed read gives an empty
  // span and so 0.
  for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

uint16_t load_u16(std::span<const uint8_t> data, size_t at) {
  return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

uint32_t load_u32(std::span<const uint8_t> data, size_t at) {
  return uint32_t{load_u16(data, at)} | (uint32_t{load_u16(data, at + 2)} << 16);
}

uint64_t load_u64(std::span<const uint8_t> data, size_t at) {
  return uint64_t{load_u32(data, at)} | (uint64_t{load_u32(data, at + 4)} << 32);
}

std::optional<ExtraBlock> find_extra_block(std::span<const uint8_t> extra, uint16_t id) {
  ByteReader reader(extra);
  // Fewer than four bytes cannot hold an id and a size, so such trailing bytes end the search
  // without a match.
  while (reader.remaining() >= 4) {
    const uint16_t block_id = reader.u16();
    const uint16_t size = reader.u16();
    auto data = reader.bytes(size);
    if (!reader.ok()) return std::nullopt;
    if (block_id == id) return ExtraBlock{block_id, data};
  }
  return std::nullopt;
}

std::vector<uint8_t> remove_extra_blocks(std::span<const uint8_t> extra, uint16_t id) {
  std::vector<uint8_t> out;
  ByteReader reader(extra);
  while (reader.remaining() >= 4) {
    const size_t start = reader.position();
    const uint16_t block_id = reader.u16();
    const uint16_t size = reader.u16();
    reader.skip(size);
    if (!reader.ok()) {
      // A torn last block is kept as it was; readers skip it the same way.
      out.insert(out.end(), extra.begin() + static_cast<std::ptrdiff_t>(start), extra.end());
      return out;
    }
    if (block_id != id) {
      out.insert(out.end(), extra.begin() + static_cast<std::ptrdiff_t>(start),
                 extra.begin() + static_cast<std::ptrdiff_t>(reader.position()));
    }
  }
  // The reader is still ok here, because a failed block returned above. Leftover bytes too short
  // for a block header, such as two stray bytes, are copied unchanged.
  const size_t rest = reader.ok() ? reader.position() : extra.size();
  out.insert(out.end(), extra.begin() + static_cast<std::ptrdiff_t>(rest), extra.end());
  return out;
}

}  // namespace morvek::zip
