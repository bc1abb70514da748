// CRC-32 (the zip, gzip and 7z polynomial) over zlib's implementation.
#pragma once

#include <cstdint>
#include <span>

namespace morvek::codec {

// Continues `crc` (0 to start) over `data`; any length.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data);

// Combines crc(A) and crc(B) into crc(A+B), given B's length.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace morvek::codec
