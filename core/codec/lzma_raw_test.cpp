#include "core/codec/lzma_raw.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/codec/lzma_raw_encoder.h"
#include "core/codec/stream_codec_test_util.h"
#include "tests/support/temp_folder.h"

namespace morvek::codec {
namespace {

using testing::bytes_of;
using testing::compressible_bytes;

std::vector<uint8_t> encode_lzma2(std::span<const uint8_t> data, uint32_t threads,
                                  size_t piece = 4096, EncodeControl control = {}) {
  std::vector<uint8_t> packed;
  VectorWriter sink(packed);
  LzmaSettings settings;
  settings.dict_size = 1 << 20;
  settings.fast_mode = true;
  settings.match_finder = LzmaMatchFinder::HashChain4;
  auto encoder = Lzma2Encoder::create(sink, settings, threads, std::move(control));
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

// Input that LZMA2 encodes quickly (long matches), for tests that need several chunks.
std::string repetitive_bytes(size_t size) {
  const std::string unit = compressible_bytes(64 << 10);
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Chunks of 32 MiB are compressed apart and joined: the stream must decode as one, and
// its bytes do not depend on whether helpers or the feeding thread encoded the chunks.
TEST(Lzma2, MultiThreadedChunksJoinIntoOneStream) {
  const std::string big = repetitive_bytes(2 * kLzma2ChunkSize + 12345);
  const auto packed = encode_lzma2(bytes_of(big), 3, 1 << 20);
  auto plain = decode(packed, LzmaKind::Lzma2, {lzma2_dictionary_property(1 << 20)}, big.size());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()) == big);

  ThreadBudget none(0);  // no helper to be had: the feeding thread encodes every chunk
  EncodeControl control;
  control.budget = &none;
  EXPECT_TRUE(encode_lzma2(bytes_of(big), 3, 1 << 20, control) == packed);
  EXPECT_FALSE(none.try_take());
}

// The monitor hears what has been encoded as it goes (every MiB on the feeding thread);
// its no stops the encoder, with one thread or several, with the Interrupted error, and
// every later write fails too.
TEST(Lzma2, MonitorHearsEveryMiBAndStopsTheEncoder) {
  const std::string input = repetitive_bytes(kLzma2ChunkSize + (8u << 20));
  const uint64_t stop_at = kLzma2ChunkSize + (4u << 20);
  for (uint32_t threads : {1u, 3u}) {
    std::vector<uint64_t> heard;
    EncodeControl control;
    control.monitor = [&](uint64_t encoded) {
      heard.push_back(encoded);
      return encoded < stop_at;
    };
    std::vector<uint8_t> packed;
    VectorWriter sink(packed);
    auto encoder = Lzma2Encoder::create(sink, LzmaSettings{256u << 10, 32, 4, true,
                                                           LzmaMatchFinder::HashChain4},
                                        threads, control);
    ASSERT_TRUE(encoder);
    std::expected<void, platform::IoError> result;
    const auto bytes = bytes_of(input);
    for (size_t at = 0; at < bytes.size() && result; at += 4096) {
      result = (*encoder)->write(bytes.subspan(at, std::min<size_t>(4096, bytes.size() - at)));
    }
    if (result) result = (*encoder)->finish();
    ASSERT_FALSE(result) << threads;
    EXPECT_EQ(result.error().kind(), platform::IoErrorKind::Interrupted);
    EXPECT_FALSE((*encoder)->write(bytes.first(10)));
    ASSERT_GE(heard.size(), 2u);
    EXPECT_GE(heard.back(), stop_at) << threads;
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << threads;
    if (threads == 1) {
      // The feeding thread encodes everything: never more than a MiB (and the write under
      // way) between two reports, and nothing after the no.
      EXPECT_LE(heard.front(), kEncodeReportBytes + 4096);
      for (size_t i = 1; i < heard.size(); ++i) {
        EXPECT_LE(heard[i] - heard[i - 1], kEncodeReportBytes + 4096);
      }
      EXPECT_LT(heard.back(), stop_at + kEncodeReportBytes + 4096);
    }
  }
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

// How a stream's end reads once its declared output is out: the end mark and the range
// coder's final state are reached only where the encoder put them.
TEST(LzmaDecoder, EndOfInputIsWhereTheEncoderEnded) {
  const std::string data = morvek::testing::random_bytes(70000, 5) + compressible_bytes(200000);
  const auto lzma2 = encode_lzma2(bytes_of(data), 1);
  ASSERT_EQ(lzma2.back(), 0);
  auto lzma = encode_lzma(bytes_of(data), LzmaSettings{});
  ASSERT_TRUE(lzma);
  auto with = [](std::vector<uint8_t> packed, size_t drop, std::vector<uint8_t> added) {
    packed.resize(packed.size() - drop);
    packed.insert(packed.end(), added.begin(), added.end());
    return packed;
  };
  struct Case {
    const char* label;
    LzmaKind kind;
    std::vector<uint8_t> packed;
    bool ended;
    uint64_t unused;
  };
  const std::vector<Case> cases = {
      {"LZMA2 as encoded", LzmaKind::Lzma2, lzma2, true, 0},
      {"LZMA2 and a byte after its end mark", LzmaKind::Lzma2, with(lzma2, 0, {0}), true, 1},
      {"LZMA2 without its end mark", LzmaKind::Lzma2, with(lzma2, 1, {}), true, 0},
      // The last chunk is an LZMA one: its range coder's last byte goes.
      {"LZMA2 cut inside its last chunk", LzmaKind::Lzma2, with(lzma2, 2, {}), false, 0},
      {"LZMA2 with a bad end mark", LzmaKind::Lzma2, with(lzma2, 1, {0x03}), false, 0},
      {"LZMA2 with another chunk after the output", LzmaKind::Lzma2,
       with(lzma2, 1, {1, 0, 0, 'x', 0}), false, 0},
      {"LZMA as encoded", LzmaKind::Lzma, lzma->packed, true, 0},
      {"LZMA and two bytes after it", LzmaKind::Lzma, with(lzma->packed, 0, {0, 7}), true, 2},
      {"LZMA without its last byte", LzmaKind::Lzma, with(lzma->packed, 1, {}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryReader source(c.packed);
    const std::vector<uint8_t> props =
        c.kind == LzmaKind::Lzma2 ? std::vector<uint8_t>{lzma2_dictionary_property(1 << 20)}
                                  : lzma->properties;
    auto decoder = LzmaRawDecoder::create(source, c.kind, props, data.size());
    ASSERT_TRUE(decoder);
    // A cut stream may already fail to give the whole output.
    std::vector<uint8_t> out(data.size());
    size_t filled = 0;
    while (filled < out.size()) {
      auto got = (*decoder)->read(std::span(out).subspan(filled));
      if (!got || *got == 0) break;
      filled += *got;
    }
    if (filled < out.size()) {
      EXPECT_FALSE(c.ended);
      continue;
    }
    ASSERT_EQ(std::string(out.begin(), out.end()), data);
    auto end = (*decoder)->end_of_input();
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_EQ(end->ended, c.ended);
    if (c.ended) {
      EXPECT_EQ(end->unused, c.unused);
    }
  }
}

}  // namespace
}  // namespace morvek::codec
