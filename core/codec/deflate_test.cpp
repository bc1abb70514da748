/*
 * Tests the raw Deflate encoder by driving it through create, update and finish, then checking the
 * result against the streaming decoder and against zlib itself. Encoding goes through
 * deflate_in_pieces, which feeds fixed-size slices so that block edges fall at different points
 * within calls. Decoding goes through inflate_all, which loops the decoder until it reports the
 * final block. The single-threaded output is the reference that every multi-threaded run must
 * match byte for byte.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "core/codec/deflate.h"
#include "core/codec/inflate.h"
#include "core/codec/stream_codec_test_util.h"

namespace morvek::codec {
namespace {

using morvek::testing::bytes_of;
using morvek::testing::compressible_bytes;

// `data` fed to a new encoder in pieces of `piece` bytes.
std::vector<uint8_t> deflate_in_pieces(std::span<const uint8_t> data, int level, unsigned threads,
                                       size_t piece) {
  auto encoder = DeflateEncoder::create(level, threads);
  EXPECT_TRUE(encoder.has_value());
  std::vector<uint8_t> out;
  for (size_t at = 0; at < data.size(); at += piece) {
    auto ok = encoder->update(data.subspan(at, std::min(piece, data.size() - at)), out);
    EXPECT_TRUE(ok.has_value()) << ok.error();
  }
  // This runs even when the loop never ran, so a size of zero still yields a finished stream.
  auto ok = encoder->finish(out);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  return out;
}

std::string inflate_all(std::span<const uint8_t> compressed) {
  auto decoder = InflateDecoder::create();
  EXPECT_TRUE(decoder.has_value());
  std::string out;
  std::vector<uint8_t> buffer(256 * 1024);
  while (!decoder->finished()) {
    auto step = decoder->decode(compressed, buffer);
    if (!step) {
      ADD_FAILURE() << step.error();
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), step->produced);
    compressed = compressed.subspan(step->consumed);
    // No progress while the stream is unfinished means the input ran out before the final block,
    // so the loop breaks instead of spinning.
    if (step->consumed == 0 && step->produced == 0) {
      ADD_FAILURE() << "the stream ends before its final block";
      break;
    }
  }
  EXPECT_TRUE(compressed.empty()) << compressed.size() << " bytes after the final block";
  return out;
}

// The raw stream zlib itself makes of `data` in one call.
std::vector<uint8_t> zlib_raw(std::span<const uint8_t> data, int level) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound leaves room for the whole stream, so one Z_FINISH call must reach Z_STREAM_END,
  // and total_out trims the rest.
  std::vector<uint8_t> out(deflateBound(&stream, data.size()));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string random_text(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  // Keeping only the low 8 bits of each 32-bit draw gives bytes that Deflate cannot usefully
  // shrink.
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

TEST(DeflateEncoder, RoundTripsAndIgnoresThreadsAndPieceSizes) {
  constexpr size_t kBlock = kDeflateBlockSize;
  // The sizes straddle the block edge. Exactly one block never dispatches, one byte more
  // dispatches once, and 3.5 blocks keeps several blocks in flight.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{100'000}, kBlock, kBlock + 1,
                            3 * kBlock + kBlock / 2}) {
    const std::string text = compressible_bytes(size, static_cast<uint32_t>(size));
    const auto data = bytes_of(text);
    for (const int level : {1, 6, 9}) {
      // With one thread the encoder has no helpers, so this reference is compressed entirely on
      // the calling thread.
      const auto alone = deflate_in_pieces(data, level, 1, 64 * 1024);
      EXPECT_EQ(inflate_all(alone), text) << size << " bytes at level " << level;
      // Eight threads means seven helpers. Pieces of 7,777 bytes put block edges mid-piece, and
      // pieces of one block plus 5 bytes make a single update cross a boundary.
      for (const auto& [threads, piece] : {std::pair{4u, size_t{64 * 1024}},
                                           std::pair{8u, size_t{7'777}},
                                           std::pair{3u, kBlock + 5}}) {
        EXPECT_EQ(deflate_in_pieces(data, level, threads, piece), alone)
            << size << " bytes at level " << level << ", " << threads << " threads, pieces of "
            << piece;
      }
    }
  }
}

TEST(DeflateEncoder, OneBlockOrLessIsThePlainZlibStream) {
  for (const size_t size : {size_t{0}, size_t{5'000}, kDeflateBlockSize}) {
    const std::string text = compressible_bytes(size, 3);
    // Eight threads are requested, yet no second block begins, so no helper starts and the
    // encoder's own stream must equal zlib's.
    EXPECT_EQ(deflate_in_pieces(bytes_of(text), 6, 8, 64 * 1024), zlib_raw(bytes_of(text), 6))
        << size;
  }
}

TEST(DeflateEncoder, ALaterBlockSeesTheEndOfTheOneBefore) {
  // Incompressible first block; the second repeats that block's last 16 KiB, which only a
  // block primed with its predecessor's window can turn into a few matches.
  std::string text = random_text(kDeflateBlockSize, 11);
  text += text.substr(text.size() - 16 * 1024);
  const auto data = bytes_of(text);
  for (const unsigned threads : {1u, 4u}) {
    const auto out = deflate_in_pieces(data, 6, threads, 64 * 1024);
    EXPECT_EQ(inflate_all(out), text);
    // The repeated 16 KiB must cost under 2 KiB beyond the first block, which only matches into
    // the primed window can achieve.
    EXPECT_LT(out.size(), kDeflateBlockSize + 2 * 1024) << threads << " threads";
  }
}

TEST(DeflateEncoder, DroppingAnUnfinishedEncoderStopsItsHelpers) {
  const std::string text = compressible_bytes(6 * kDeflateBlockSize, 5);
  auto encoder = DeflateEncoder::create(6, 8);
  ASSERT_TRUE(encoder.has_value());
  std::vector<uint8_t> out;
  // With seven helpers the in-flight limit is 15, so update returns without waiting and leaves
  // five dispatched blocks pending while the sixth stays in the filling buffer.
  ASSERT_TRUE(encoder->update(bytes_of(text), out).has_value());
  // Destroyed with blocks still queued or running; the sanitizers and the test's end
  // show that no helper is left behind or touches freed memory.
}

}  // namespace
}  // namespace morvek::codec
