/*
 * Tests ZstdDecoder on frames from the library, on hand-built raw frames that probe the window
 * limit, on truncated and foreign input, and on the zstd tool's output.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include "core/codec/stream_codec_test_util.h"
#include "core/codec/zstd_decoder.h"
#include "tests/support/temp_folder.h"

namespace morvek::codec {
namespace {

using morvek::testing::bytes_of;
using morvek::testing::compressible_bytes;
using morvek::testing::quoted;
using morvek::testing::run_tool;
using morvek::testing::text_of;

std::vector<uint8_t> zstd_frame(std::string_view data) {
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame without content size whose window descriptor is `descriptor`, holding one raw
// block of `data`.
std::vector<uint8_t> raw_frame(uint8_t descriptor, std::string_view data) {
  // Block header, 3 bytes little-endian: bit 0 marks the last block, bits 1-2 zero give a raw
  // block, and the size starts at bit 3. For "hola" it is 1 | 4 << 3 = 33.
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, descriptor};
  const uint32_t block_header = 1u | (static_cast<uint32_t>(data.size()) << 3);
  frame.push_back(static_cast<uint8_t>(block_header));
  frame.push_back(static_cast<uint8_t>(block_header >> 8));
  frame.push_back(static_cast<uint8_t>(block_header >> 16));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

std::expected<std::string, platform::IoError> decode(std::span<const uint8_t> data) {
  return morvek::testing::decode_with<ZstdDecoder>(data);
}

TEST(ZstdDecoder, ReadsEveryFrame) {
  const std::string a = compressible_bytes(70'000, 1), b = compressible_bytes(5'000, 2);
  auto file = zstd_frame(a);
  const auto second = zstd_frame(b);
  file.insert(file.end(), second.begin(), second.end());
  EXPECT_EQ(decode(file).value(), a + b);
}

// 0x84 is accepted and 0x85 is refused, so the limit lies between them; the refusal's text names
// the limit in bytes.
TEST(ZstdDecoder, WindowLimitIsOneHundredMebibytes) {
  // Window descriptor: exponent in the high five bits (log = 10 + exponent), mantissa in
  // eighths in the low three. 0x84: 2^26 + 4/8 of it = 96 MiB; 0x85: 104 MiB.
  EXPECT_EQ(decode(raw_frame(0x84, "hola")).value(), "hola");
  const auto refused = decode(raw_frame(0x85, "hola"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("104857600"), std::string::npos);
  // A later frame is held to the same bound.
  auto two = raw_frame(0x84, "uno");
  // The first frame decodes; the second's larger window must still stop the read.
  const auto big = raw_frame(0x88, "dos");
  two.insert(two.end(), big.begin(), big.end());
  EXPECT_FALSE(decode(two).has_value());
}

TEST(ZstdDecoder, RefusesTruncatedEmptyAndForeignData) {
  const auto good = zstd_frame(compressible_bytes(30'000));
  // Cut 0 is included, so the empty file is refused too. Each cut shorter than the frame must
  // fail, never end quietly with partial data.
  for (size_t cut = 0; cut < good.size(); cut += 53) {
    EXPECT_FALSE(decode(std::span(good).first(cut)).has_value()) << "cut at " << cut;
  }
  const std::string text = "definitely not zstd";
  EXPECT_FALSE(decode(bytes_of(text)).has_value());
}

TEST(ZstdInterop, ReadsTheZstdToolsOutput) {
  morvek::testing::TempFolder dir;
  const std::string data = compressible_bytes(500'000);
  // A high level from the tool, whose frames can differ from those zstd_frame() writes.
  const std::string theirs = morvek::testing::compressed_by_tool(dir.path(), data, "zstd -q -19", ".zst");
  EXPECT_EQ(decode(bytes_of(theirs)).value(), data);
}

}  // namespace
}  // namespace morvek::codec
