#include "core/codec/lzma_raw.h"

#include <gtest/gtest.h>

#include "core/codec/lzma_raw_encoder.h"
#include "core/codec/stream_codec_test_util.h"

namespace morvek::codec {
namespace {

using testing::bytes_of;
using testing::compressible_bytes;

std::vector<uint8_t> encode_lzma2(std::span<const uint8_t> data, uint32_t threads,
                                  size_t piece = 4096) {
  std::vector<uint8_t> packed;
  VectorWriter sink(packed);
  LzmaSettings settings;
  settings.dict_size = 1 << 20;
  settings.fast_mode = true;
  settings.match_finder = LzmaMatchFinder::HashChain4;
  auto encoder = Lzma2Encoder::create(sink, settings, threads);
  EXPECT_TRUE(encoder);
  for (size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE((*encoder)->write(data.subspan(at, std::min(piece, data.size() - at))));
  }
  EXPECT_TRUE((*encoder)->finish());
  return packed;
}

std::expected<std::vector<uint8_t>, platform::IoError> decode(std::span<const uint8_t> packed,
                                                              LzmaKind kind,
                                                              std::vector<uint8_t> props,
                                                              uint64_t size) {
  MemoryReader source(packed);
  auto decoder = LzmaRawDecoder::create(source, kind, props, size);
  if (!decoder) return std::unexpected(decoder.error());
  return read_all(**decoder);
}

TEST(Lzma2, SingleThreadedRoundTrip) {
  const std::string data = compressible_bytes(300000);
  const auto packed = encode_lzma2(bytes_of(data), 1);
  EXPECT_LT(packed.size(), data.size() / 2);
  auto plain = decode(packed, LzmaKind::Lzma2, {lzma2_dictionary_property(1 << 20)}, data.size());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), data);
}

TEST(Lzma2, EmptyInputIsOneEndMarker) {
  for (uint32_t threads : {1u, 4u}) {
    EXPECT_EQ(encode_lzma2({}, threads), std::vector<uint8_t>{0}) << threads;
  }
}

// Chunks of 32 MiB are compressed apart and joined: the stream must decode as one.
TEST(Lzma2, MultiThreadedChunksJoinIntoOneStream) {
  std::string data = compressible_bytes(1 << 20);
  std::string big;
  while (big.size() < 2 * kLzma2ChunkSize + 12345) big += data;
  big.resize(2 * kLzma2ChunkSize + 12345);
  const auto packed = encode_lzma2(bytes_of(big), 3, 1 << 20);
  auto plain = decode(packed, LzmaKind::Lzma2, {lzma2_dictionary_property(1 << 20)}, big.size());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()) == big);
}

TEST(Lzma, OneShotRoundTripAndTruncation) {
  const std::string data = compressible_bytes(50000);
  auto encoded = encode_lzma(bytes_of(data), LzmaSettings{});
  ASSERT_TRUE(encoded);
  ASSERT_EQ(encoded->properties.size(), 5u);
  auto plain = decode(encoded->packed, LzmaKind::Lzma, encoded->properties, data.size());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), data);
  auto cut = std::span(encoded->packed).first(encoded->packed.size() / 2);
  EXPECT_FALSE(decode(cut, LzmaKind::Lzma, encoded->properties, data.size()).has_value());
}

TEST(LzmaDecoder, RejectsBadPropertiesAndBoundsTheDictionary) {
  EXPECT_FALSE(decode({}, LzmaKind::Lzma2, {41}, 10).has_value());
  EXPECT_FALSE(decode({}, LzmaKind::Lzma2, {}, 10).has_value());
  EXPECT_FALSE(decode({}, LzmaKind::Lzma, {225, 0, 0, 0, 0}, 10).has_value());
  EXPECT_FALSE(decode({}, LzmaKind::Lzma, {0x5D, 0, 0}, 10).has_value());
  // A 4 GiB dictionary announced for 5 bytes of output: decoded within a small allocation.
  const std::string data = "hello";
  const auto packed = encode_lzma2(bytes_of(data), 1);
  auto plain = decode(packed, LzmaKind::Lzma2, {40}, data.size());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), data);
}

// Damaged raw data speaks of LZMA: these streams come from 7z folders, not xz files.
TEST(LzmaDecoder, DamagedDataIsNamedLzma) {
  // An LZMA2 chunk must begin with a control byte; 0x03 to 0x7F are none.
  const std::vector<uint8_t> damaged = {0x03, 0x00, 0x00, 0x00};
  auto plain = decode(damaged, LzmaKind::Lzma2, {16}, 100);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text(), "datos LZMA dañados");
}

}  // namespace
}  // namespace morvek::codec
