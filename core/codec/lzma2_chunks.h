// The chunk layout of a raw LZMA2 stream, read from its chunk headers alone: where the
// dictionary is reset, so that the stream can be cut there into pieces that decode
// independently of each other.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "platform/io_error.h"

namespace morvek::codec {

// A run of LZMA2 chunks whose first chunk resets the dictionary: a stream of its own for a
// raw LZMA2 decoder, giving exactly `unpacked_size` bytes.
struct Lzma2Piece {
  uint64_t packed_offset = 0;  // in the LZMA2 stream
  uint64_t packed_size = 0;
  uint64_t unpacked_size = 0;

  friend bool operator==(const Lzma2Piece&, const Lzma2Piece&) = default;
};

// Reads bytes of the LZMA2 stream at `offset`: up to out.size() bytes, fewer only at the
// end of the stream.
using Lzma2ReadAt =
    std::function<std::expected<size_t, platform::IoError>(uint64_t offset, std::span<uint8_t> out)>;

// Walks the chunk headers of an LZMA2 stream of `packed_size` bytes that is to decode to
// `unpacked_size` bytes, and cuts it before chunks that reset the dictionary, each piece
// holding at least `min_unpacked` unpacked and `min_packed` packed bytes (the last one may
// hold fewer). A piece that starts with a stored chunk stays joined to the one before
// unless its first LZMA chunk brings the properties. The headers are read through `read_at`, a few KiB at a time; the chunk
// payloads are skipped.
//
// Gives no pieces when the headers do not describe exactly such a stream: a control byte
// that is not one, a first chunk that does not reset the dictionary, a chunk running past
// `packed_size`, an end marker or the stream's end before `unpacked_size` bytes, chunks
// adding up to more than that, or a read that fails. A sequential decoder meets the same
// damage and reports it where it lies, so callers decode such a stream in one piece. Also
// gives no pieces for an empty stream. The count of pieces is at most
// min(unpacked_size / min_unpacked, packed_size / min_packed) + 1, whatever the headers
// claim.
std::vector<Lzma2Piece> find_lzma2_pieces(const Lzma2ReadAt& read_at, uint64_t packed_size,
                                          uint64_t unpacked_size, uint64_t min_unpacked,
                                          uint64_t min_packed);

}  // namespace morvek::codec
