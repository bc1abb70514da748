/*
 * Computes CRC-32 through zlib, feeding long spans in 1 GiB chunks, and joins two checksums with
 * zlib's 64-bit-length combine.
 */
#include "core/codec/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace morvek::codec {

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  uLong value = crc;
  // zlib takes 32-bit lengths.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  while (!data.empty()) {
    // A 2.5 GiB span takes three calls: 1 GiB, 1 GiB, then 0.5 GiB.
    const size_t chunk = std::min(kMaxChunk, data.size());
    value = ::crc32(value, data.data(), static_cast<uInt>(chunk));
    data = data.subspan(chunk);
  }
  return static_cast<uint32_t>(value);
}

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return static_cast<uint32_t>(
      ::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

}  // namespace morvek::codec
