/*
 * Checks find_lzma2_pieces against LZMA2 streams built from hand-made chunk headers with filler
 * payloads, read through an in-memory read_at, comparing whole piece lists. One test makes a read
 * fail partway. Another encodes three real streams, joins them, and decodes each piece found on
 * its own.
 */
#include "core/codec/lzma2_chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/codec/lzma_raw.h"
#include "core/codec/lzma_raw_encoder.h"
#include "core/codec/stream_codec_test_util.h"

namespace morvek::codec {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;
using testing::compressible_bytes;

// A stored chunk of `size` bytes (1 to 65536), with or without a dictionary reset.
Bytes stored(bool reset, size_t size) {
  // Control byte 1 resets the dictionary and 2 keeps it; the size is stored big-endian, minus one.
  // So stored(true, 100) gives {1, 0, 99} and 103 bytes in all.
  Bytes chunk = {uint8_t(reset ? 1 : 2), uint8_t((size - 1) >> 8), uint8_t(size - 1)};
  chunk.resize(chunk.size() + size, 0x5A);
  return chunk;
}

// An LZMA chunk header with `reset` as its reset mode (0 to 3; 3 resets the dictionary)
// and a payload of `packed` filler bytes, which the walk never reads.
Bytes lzma(unsigned reset, size_t unpacked, size_t packed) {
  // The control byte holds 0x80, the reset mode in bits 5 and 6, and the top five bits of unpacked
  // minus one. So lzma(3, 3000, 20) starts 0xE0, 11, 183, 0, 19, then a properties byte and 20
  // filler bytes: 26 bytes.
  Bytes chunk = {uint8_t(0x80 | reset << 5 | (unpacked - 1) >> 16), uint8_t((unpacked - 1) >> 8),
                 uint8_t(unpacked - 1), uint8_t((packed - 1) >> 8), uint8_t(packed - 1)};
  if (reset >= 2) chunk.push_back(0x5D);
  chunk.resize(chunk.size() + packed, 0xA5);
  return chunk;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The lambda keeps a reference, so `stream` must outlive the reader; a read at or past the end
// gives 0.
Lzma2ReadAt reader_of(const Bytes& stream) {
  return [&stream](uint64_t offset, std::span<uint8_t> out) -> std::expected<size_t, platform::IoError> {
    if (offset >= stream.size()) return 0;
    const size_t n = std::min<size_t>(out.size(), stream.size() - offset);
    std::memcpy(out.data(), stream.data() + offset, n);
    return n;
  };
}

struct WalkCase {
  const char* name;
  Bytes stream;
  uint64_t unpacked_size;
  uint64_t min_unpacked;
  std::vector<Lzma2Piece> expected;  // empty: the stream is not to be split
  uint64_t min_packed = 1;
};

TEST(Lzma2Pieces, CutsAtDictionaryResetsOnlyWhenTheHeadersAddUp) {
  // Chunks of 103, 53 and 73 bytes, then the end marker.
  const Bytes three = join({stored(true, 100), stored(false, 50), stored(true, 70), {0}});
  const Bytes mixed = join({lzma(3, 3000, 20), lzma(1, 1000, 10), lzma(2, 500, 8),
                            stored(false, 10), lzma(3, 2 << 20, 65536), stored(true, 5), {0}});
  // A thousand 4-byte stored chunks, each resetting the dictionary. With min_unpacked 100, every
  // piece closes after 100 chunks: ten pieces of 400 packed bytes.
  Bytes tiny;
  for (int i = 0; i < 1000; ++i) tiny = join({tiny, stored(true, 1)});
  // Chunks that claim 2 MiB each from one byte of payload.
  Bytes hollow;
  // Each chunk is 7 bytes, so with min_packed 20 a piece closes after three chunks (21 bytes, 6
  // MiB). Ten chunks make pieces of 3, 3, 3 and 1 chunk.
  for (int i = 0; i < 10; ++i) hollow = join({hollow, lzma(3, 2 << 20, 1)});
  // In StoredResetThenLzmaWithoutProperties, the second stored chunk opens a piece. The LZMA chunk
  // after it has reset mode 1 and no properties, so that piece is folded back into the first,
  // giving one 171-byte piece. With reset mode 2, the 6-byte header brings properties and the cut
  // at 103 stays. In ChunkOvershootsTheSize, the third chunk's 70 bytes exceed the 69 still owed.
  const std::vector<WalkCase> cases = {
      {"StoredChunks", three, 220, 1, {{0, 156, 150}, {156, 73, 70}}},
      {"SmallPieceTakesInTheNext", three, 220, 151, {{0, 229, 220}}},
      {"LzmaChunksAndResetModes", mixed, 3000 + 1000 + 500 + 10 + (2 << 20) + 5, 1,
       {{0, 26 + 15 + 14 + 13, 4510}, {68, 65542, 2 << 20}, {68 + 65542, 8, 5}}},
      {"PieceCountBoundedByUnpackedMinimum", tiny, 1000, 100, [] {
         std::vector<Lzma2Piece> p;
         for (uint64_t i = 0; i < 10; ++i) p.push_back({i * 400, 400, 100});
         return p;
       }()},
      {"PieceCountBoundedByPackedMinimum", hollow, 20 << 20, 1,
       {{0, 21, 6 << 20}, {21, 21, 6 << 20}, {42, 21, 6 << 20}, {63, 7, 2 << 20}}, 20},
      {"EndMarkerMayBeMissing", Bytes(three.begin(), three.end() - 1), 220, 1,
       {{0, 156, 150}, {156, 73, 70}}},
      {"StoredResetThenLzmaWithoutProperties",
       join({stored(true, 100), stored(true, 50), lzma(1, 70, 10), {0}}), 220, 1,
       {{0, 171, 220}}},
      {"StoredResetThenLzmaWithProperties",
       join({stored(true, 100), stored(true, 50), lzma(2, 70, 10), {0}}), 220, 1,
       {{0, 103, 100}, {103, 69, 120}}},
      {"FirstChunkKeepsTheDictionary", join({stored(false, 10), stored(true, 10)}), 20, 1, {}},
      {"FirstLzmaChunkKeepsTheDictionary", join({lzma(2, 10, 5), stored(true, 10)}), 20, 1, {}},
      {"ControlByteOutOfRange", join({stored(true, 10), {0x03, 0, 0}}), 20, 1, {}},
      {"EndMarkerBeforeTheSize", three, 221, 1, {}},
      {"StreamEndsBeforeTheSize", Bytes(three.begin(), three.end() - 1), 221, 1, {}},
      {"ChunkOvershootsTheSize", three, 219, 1, {}},
      {"ChunkRunsPastTheStream", Bytes(three.begin(), three.end() - 2), 220, 1, {}},
      {"LzmaHeaderCutShort", join({stored(true, 10), Bytes{0xE0, 0, 9, 0}}), 20, 1, {}},
      {"PropertiesByteCutShort", join({stored(true, 10), Bytes{0xC0, 0, 9, 0, 4}}), 20, 1, {}},
      {"Empty", {0}, 0, 1, {}},
  };
  for (const WalkCase& c : cases) {
    EXPECT_EQ(find_lzma2_pieces(reader_of(c.stream), c.stream.size(), c.unpacked_size,
                                c.min_unpacked, c.min_packed),
              c.expected)
        << c.name;
  }
}

TEST(Lzma2Pieces, ReadFailureMeansNoPieces) {
  const Bytes stream = join({stored(true, 100), stored(true, 100), {0}});
  int calls = 0;
  // The first call is cut to 150 bytes. Filling the first window (207 bytes, the whole stream)
  // therefore needs a second call, which fails, so the walk must give nothing after exactly two
  // calls.
  auto failing = [&](uint64_t offset, std::span<uint8_t> out) -> std::expected<size_t, platform::IoError> {
    if (++calls > 1) return std::unexpected(codec_error("lectura fallida"));
    return reader_of(stream)(offset, out.first(std::min<size_t>(out.size(), 150)));
  };
  EXPECT_TRUE(find_lzma2_pieces(failing, stream.size(), 200, 1, 1).empty());
  EXPECT_EQ(calls, 2);
}

// Streams encoded apart and joined (each one's end marker dropped) decode as one stream;
// the walk finds the joins, and each piece decodes on its own to its part.
TEST(Lzma2Pieces, PiecesOfJoinedStreamsDecodeIndependently) {
  std::mt19937 random(3);
  std::string noise(200000, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  const std::vector<std::string> parts = {compressible_bytes(300000, 1), noise,
                                          compressible_bytes(100000, 2)};
  Bytes stream;
  // Each part is encoded on one thread into its own LZMA2 stream. Its trailing end marker is
  // dropped so the parts join into one stream, closed by the single 0 pushed after the loop.
  for (const std::string& part : parts) {
    Bytes packed;
    VectorWriter sink(packed);
    LzmaSettings settings;
    settings.dict_size = 1 << 20;
    auto encoder = Lzma2Encoder::create(sink, settings, 1);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE((*encoder)->write(bytes_of(part)));
    ASSERT_TRUE((*encoder)->finish());
    ASSERT_EQ(packed.back(), 0);
    stream.insert(stream.end(), packed.begin(), packed.end() - 1);
  }
  stream.push_back(0);
  const uint8_t property = lzma2_dictionary_property(1 << 20);

  const auto pieces = find_lzma2_pieces(reader_of(stream), stream.size(), 600000, 1, 1);
  ASSERT_EQ(pieces.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    ASSERT_EQ(pieces[i].unpacked_size, parts[i].size()) << i;
    // Each piece is decoded alone with the shared 1 MiB property. The decoder is bounded by the
    // piece's unpacked size, because only the last piece carries the end marker.
    MemoryReader source{std::span(stream).subspan(pieces[i].packed_offset, pieces[i].packed_size)};
    auto decoder = LzmaRawDecoder::create(source, LzmaKind::Lzma2, std::span(&property, 1),
                                          pieces[i].unpacked_size);
    ASSERT_TRUE(decoder);
    auto plain = read_all(**decoder);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_TRUE(testing::text_of(*plain) == parts[i]) << i;
  }
  // Joined to pieces of at least 400000 bytes, the first two parts are one piece.
  const auto joined = find_lzma2_pieces(reader_of(stream), stream.size(), 600000, 400000, 1);
  ASSERT_EQ(joined.size(), 2u);
  // Cutting after the first part would leave 300000 bytes, under 400000. So the only cut falls
  // after the second part, at 500000 bytes.
  EXPECT_EQ(joined[0].unpacked_size, 500000u);
  EXPECT_EQ(joined[1].packed_offset, pieces[2].packed_offset);
}

}  // namespace
}  // namespace morvek::codec
