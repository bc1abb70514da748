#include <gtest/gtest.h>

#include "core/codec/bzip2_decoder.h"
#include "core/codec/bzip2_encoder.h"
#include "core/codec/stream_codec_test_util.h"
#include "tests/support/temp_folder.h"

namespace morvek::codec {
namespace {

using morvek::testing::bytes_of;
using morvek::testing::compressible_bytes;
using morvek::testing::quoted;
using morvek::testing::run_tool;
using morvek::testing::text_of;

std::expected<std::string, platform::IoError> decode(std::span<const uint8_t> data) {
  return morvek::testing::decode_with<Bzip2Decoder>(data);
}

TEST(Bzip2, StreamRecordsItsBlockSizeAndRoundTrips) {
  const std::string data = compressible_bytes(250'000);
  for (int block : {1, 6, 9}) {
    const auto stream = bzip2_stream(bytes_of(data), block).value();
    ASSERT_GT(stream.size(), 4u);
    EXPECT_EQ(text_of(std::span(stream).first(4)), "BZh" + std::to_string(block));
    EXPECT_EQ(decode(stream).value(), data);
  }
}

TEST(Bzip2Decoder, ReadsEveryConcatenatedStream) {
  std::vector<uint8_t> file;
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const std::string part = compressible_bytes(30'000 + i, static_cast<uint32_t>(i));
    const auto stream = bzip2_stream(bytes_of(part), 1).value();
    file.insert(file.end(), stream.begin(), stream.end());
    expected += part;
  }
  // Small reads cross the stream boundaries at many places.
  MemoryReader source(file);
  auto decoder = Bzip2Decoder::create(source).value();
  std::string got;
  std::vector<uint8_t> buffer(1000);
  for (;;) {
    const size_t n = decoder->read(buffer).value();
    if (n == 0) break;
    got += text_of(std::span(buffer).first(n));
  }
  EXPECT_EQ(got, expected);
}

TEST(Bzip2Decoder, RefusesTruncatedDamagedAndTrailingData) {
  const std::string data = compressible_bytes(50'000);
  const auto good = bzip2_stream(bytes_of(data), 1).value();
  for (size_t cut = 0; cut < good.size(); cut += 211) {
    EXPECT_FALSE(decode(std::span(good).first(cut)).has_value()) << "cut at " << cut;
  }
  auto flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  EXPECT_FALSE(decode(flipped).has_value());
  auto trailing = good;
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  EXPECT_FALSE(decode(trailing).has_value());
}

TEST(Bzip2Interop, Bzip2ToolAcceptsOursAndWeReadPbzip2Output) {
  morvek::testing::TempFolder dir;
  const std::string data = compressible_bytes(2'500'000);
  morvek::testing::write_file(dir / "ours.bz2", text_of(bzip2_stream(bytes_of(data), 9).value()));
  EXPECT_EQ(run_tool("bzip2 -t " + quoted(dir / "ours.bz2")), 0);

  // pbzip2 writes one stream per block of 100 KB here: many streams.
  const std::string theirs =
      morvek::testing::compressed_by_tool(dir.path(), data, "pbzip2 -k -1 -b1 -p2", ".bz2");
  EXPECT_EQ(decode(bytes_of(theirs)).value(), data);
}

}  // namespace
}  // namespace morvek::codec
