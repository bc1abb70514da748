#include "core/codec/lzma2_chunks.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace morvek::codec {
namespace {

// Headers are read through a window of this size: one read per chunk when chunks are
// large, one read for many when they are small.
constexpr size_t kWindowSize = 4096;

struct Chunk {
  uint64_t packed_size = 0;  // header included
  uint64_t unpacked_size = 0;
  bool resets_dictionary = false;
  bool is_lzma = false;
  bool sets_properties = false;  // an LZMA chunk that carries its properties byte
};

// The chunk whose header starts `header` (as many bytes as the stream still holds, up
// to 6); none for the end marker, a bad control byte or a header cut short.
std::optional<Chunk> parse_chunk(std::span<const uint8_t> header) {
  if (header.empty()) return std::nullopt;
  const uint8_t control = header[0];
  if (control == 1 || control == 2) {
    // Stored data: 16-bit size minus one.
    if (header.size() < 3) return std::nullopt;
    const uint64_t size = (uint64_t{header[1]} << 8 | header[2]) + 1;
    return Chunk{3 + size, size, control == 1, false, false};
  }
  if (control < 0x80) return std::nullopt;
  // LZMA data: 21-bit unpacked size, 16-bit packed size, both minus one; a properties
  // byte follows when the state is reset with new properties (reset modes 2 and 3).
  const size_t header_size = ((control >> 5) & 3) >= 2 ? 6 : 5;
  if (header.size() < header_size) return std::nullopt;
  const uint64_t unpacked = (uint64_t{control & 0x1Fu} << 16 | uint64_t{header[1]} << 8 |
                             header[2]) + 1;
  const uint64_t packed = (uint64_t{header[3]} << 8 | header[4]) + 1;
  return Chunk{header_size + packed, unpacked, control >= 0xE0, true, header_size == 6};
}

}  // namespace

std::vector<Lzma2Piece> find_lzma2_pieces(const Lzma2ReadAt& read_at, uint64_t packed_size,
                                          uint64_t unpacked_size, uint64_t min_unpacked,
                                          uint64_t min_packed) {
  min_unpacked = std::max<uint64_t>(min_unpacked, 1);
  min_packed = std::max<uint64_t>(min_packed, 1);
  std::vector<Lzma2Piece> pieces;
  std::array<uint8_t, kWindowSize> window;
  uint64_t window_start = 0;
  size_t window_size = 0;
  uint64_t at = 0;
  uint64_t unpacked = 0;
  // The last piece began with a stored chunk and has met no LZMA chunk yet. Its first LZMA
  // chunk must bring the properties, which a decoder starting there has not seen; when it
  // does not, the piece depends on the one before and is joined to it.
  bool awaiting_properties = false;
  while (unpacked < unpacked_size) {
    if (at >= packed_size) return {};
    // A header is at most 6 bytes; refill the window when it does not hold them all.
    const size_t header_want = static_cast<size_t>(std::min<uint64_t>(6, packed_size - at));
    if (at < window_start || at + header_want > window_start + window_size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowSize, packed_size - at));
      size_t filled = 0;
      while (filled < want) {
        auto got = read_at(at + filled, std::span(window).subspan(filled, want - filled));
        if (!got || *got == 0) return {};
        filled += *got;
      }
      window_start = at;
      window_size = filled;
    }
    const auto chunk = parse_chunk(std::span(window).subspan(
        static_cast<size_t>(at - window_start), header_want));
    if (!chunk) return {};
    if (pieces.empty() && !chunk->resets_dictionary) return {};
    if (chunk->packed_size > packed_size - at || chunk->unpacked_size > unpacked_size - unpacked) {
      return {};
    }
    if (chunk->is_lzma && std::exchange(awaiting_properties, false) && !chunk->sets_properties &&
        pieces.size() > 1) {
      const Lzma2Piece last = pieces.back();
      pieces.pop_back();
      pieces.back().packed_size += last.packed_size;
      pieces.back().unpacked_size += last.unpacked_size;
    }
    if (pieces.empty() ||
        (chunk->resets_dictionary && pieces.back().unpacked_size >= min_unpacked &&
         pieces.back().packed_size >= min_packed)) {
      pieces.push_back({at, 0, 0});
      awaiting_properties = !chunk->is_lzma;
    }
    pieces.back().packed_size += chunk->packed_size;
    pieces.back().unpacked_size += chunk->unpacked_size;
    at += chunk->packed_size;
    unpacked += chunk->unpacked_size;
  }
  return pieces;
}

}  // namespace morvek::codec
