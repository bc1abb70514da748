#include <gtest/gtest.h>

#include <filesystem>

#include "core/codec/gzip_decoder.h"
#include "core/codec/gzip_encoder.h"
#include "core/codec/stream_codec_test_util.h"
#include "tests/support/temp_folder.h"

namespace morvek::codec {
namespace {

using morvek::testing::bytes_of;
using morvek::testing::compressible_bytes;
using morvek::testing::quoted;
using morvek::testing::run_tool;
using morvek::testing::text_of;

std::vector<uint8_t> encode(std::string_view data, int level, GzipHeader header) {
  std::vector<uint8_t> out;
  VectorWriter sink(out);
  auto encoder = GzipEncoder::create(sink, level, std::move(header));
  EXPECT_TRUE(encoder.has_value());
  EXPECT_TRUE((*encoder)->write(bytes_of(data)).has_value());
  EXPECT_TRUE((*encoder)->finish().has_value());
  return out;
}

std::expected<std::string, platform::IoError> decode(std::span<const uint8_t> data) {
  return morvek::testing::decode_with<GzipDecoder>(data);
}

TEST(GzipEncoder, HeaderBytesCarryNameTimeExtraFlagsAndUnknownSystem) {
  struct Case {
    int level;
    uint8_t extra_flags;
  };
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{6, 0}, Case{9, 2}}) {
    const auto out = encode("hola", c.level, {.mtime = 0x01020304, .name = "informe.pdf"});
    const std::vector<uint8_t> expected_start = {0x1F, 0x8B, 8, 8, 4, 3, 2, 1, c.extra_flags,
                                                 255, 'i', 'n', 'f', 'o', 'r', 'm', 'e',
                                                 '.', 'p', 'd', 'f', 0};
    ASSERT_GE(out.size(), expected_start.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 22), expected_start)
        << "level " << c.level;
    EXPECT_EQ(decode(out).value(), "hola");
  }
}

TEST(GzipEncoder, MemberHasNoFlagsAndNoTime) {
  const std::string data = compressible_bytes(100'000);
  const auto member = gzip_member(bytes_of(data), 6).value();
  const std::vector<uint8_t> header(member.begin(), member.begin() + 10);
  EXPECT_EQ(header, (std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 255}));
  EXPECT_LT(member.size(), data.size() / 2);
  EXPECT_EQ(decode(member).value(), data);
}

TEST(GzipDecoder, ReadsEveryMemberAndKeepsTheFirstTime) {
  std::vector<uint8_t> file = encode("uno ", 6, {.mtime = 1'700'000'000, .name = {}});
  for (std::string_view part : {"dos ", "", "tres"}) {
    const auto more = encode(part, 1, {.mtime = 5, .name = {}});
    file.insert(file.end(), more.begin(), more.end());
  }
  MemoryReader source(file);
  auto decoder = GzipDecoder::create(source).value();
  EXPECT_EQ(text_of(read_all(*decoder).value()), "uno dos tres");
  EXPECT_EQ(decoder->first_member_mtime(), 1'700'000'000u);
}

TEST(GzipDecoder, RefusesTruncatedDamagedAndTrailingData) {
  const std::string data = compressible_bytes(20'000);
  const auto good = gzip_member(bytes_of(data), 6).value();
  for (size_t cut = 0; cut < good.size(); cut += 97) {
    EXPECT_FALSE(decode(std::span(good).first(cut)).has_value()) << "cut at " << cut;
  }
  auto bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x40;
  EXPECT_FALSE(decode(bad_crc).has_value());
  auto trailing = good;
  trailing.insert(trailing.end(), {'x', 'y', 'z'});
  EXPECT_FALSE(decode(trailing).has_value());
  const std::string not_gzip = "plain text, not gzip";
  EXPECT_FALSE(decode(bytes_of(not_gzip)).has_value());
}

TEST(GzipInterop, GzipToolAcceptsOursAndWeReadPigzOutput) {
  morvek::testing::TempFolder dir;
  const std::string data = compressible_bytes(300'000);
  const auto ours = encode(data, 9, {.mtime = 1'600'000'000, .name = "datos.txt"});
  morvek::testing::write_file(dir / "ours.gz", text_of(ours));
  EXPECT_EQ(run_tool("gzip -t " + quoted(dir / "ours.gz")), 0);

  // pigz writes its own independent blocks; -i makes them separate, flushed pieces.
  const std::string theirs = morvek::testing::compressed_by_tool(dir.path(), data, "pigz -k -i -b 32", ".gz");
  EXPECT_EQ(decode(bytes_of(theirs)).value(), data);
}

}  // namespace
}  // namespace morvek::codec
