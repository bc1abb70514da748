#include <gtest/gtest.h>

#include <random>

#include "core/codec/bzip2_decoder.h"
#include "core/codec/bzip2_encoder.h"
#include "core/codec/bzip2_parallel.h"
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

// Into a buffer of the bound: the same stream, also for noise, which grows; a buffer too
// small for the stream ends with an error.
TEST(Bzip2, StreamIntoABufferOfTheBound) {
  std::string noise(300'000, '\0');
  std::mt19937 generator(5);
  for (char& byte : noise) byte = static_cast<char>(generator());
  for (const std::string& data : {compressible_bytes(250'000), noise}) {
    const auto stream = bzip2_stream(bytes_of(data), 9).value();
    std::vector<uint8_t> out(bzip2_stream_bound(data.size()));
    const size_t size = bzip2_stream_into(bytes_of(data), 9, out).value();
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)),
              stream);
  }
  std::vector<uint8_t> small(bzip2_stream_bound(noise.size()) / 2);
  EXPECT_FALSE(bzip2_stream_into(bytes_of(noise), 9, small).has_value());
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
  // Zero bytes that run to the end are padding; anything after them is refused.
  auto padded = good;
  padded.insert(padded.end(), 20'000, 0);
  const auto decoded = decode(padded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_TRUE(*decoded == data);
  padded.push_back('B');
  EXPECT_EQ(decode(padded).error().text(), "no es un flujo bzip2");
  EXPECT_FALSE(decode(std::vector<uint8_t>(512, 0)).has_value());
}

// The parallel decoder gives exactly what the sequential one gives, bytes before a failure
// and the failure included, whatever the file holds.
TEST(Bzip2ParallelDecoder, SameBytesAndErrorsAsTheSequentialDecoder) {
  std::vector<std::vector<uint8_t>> streams;
  for (uint32_t i = 0; i < 6; ++i) {
    streams.push_back(bzip2_stream(bytes_of(compressible_bytes(120'000 + i * 1000, i)), 1).value());
  }
  const auto empty_stream = bzip2_stream({}, 9).value();
  // More than a piece may hold, so the sequential decoder takes over in the middle.
  constexpr size_t kMaxPiece = 200'000;
  const auto large = bzip2_stream(bytes_of(compressible_bytes(kMaxPiece + 4096, 9)), 9).value();
  std::string noise(kMaxPiece + 50'000, '\0');
  std::mt19937 generator(3);
  for (char& byte : noise) byte = static_cast<char>(generator());
  const auto incompressible = bzip2_stream(bytes_of(noise), 9).value();
  const auto joined = [&](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> file;
    for (const auto& part : parts) file.insert(file.end(), part.begin(), part.end());
    return file;
  };
  auto damaged = streams[2];
  damaged[damaged.size() / 2] ^= 0x10;
  const auto& s = streams;
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::optional<platform::IoError> read_failure = {};
  };
  const Case cases[] = {
      {"many streams", joined({s[0], s[1], s[2], s[3], s[4], s[5]})},
      {"one stream", s[0]},
      {"empty file", {}},
      {"empty stream between", joined({s[0], empty_stream, s[1], s[2]})},
      {"large stream between", joined({s[0], s[1], large, s[2], s[3]})},
      {"large compressed stream between", joined({s[0], incompressible, s[1]})},
      {"trailing garbage", joined({s[0], s[1], std::vector<uint8_t>{'j', 'u', 'n', 'k'}})},
      {"zero padding", joined({s[0], s[1], std::vector<uint8_t>(20'000, 0)})},
      {"zero padding, then garbage", joined({s[0], std::vector<uint8_t>(512, 0), s[1]})},
      {"damaged stream", joined({s[0], s[1], damaged, s[3], s[4]})},
      {"cut inside a stream", joined({s[0], s[1], std::vector<uint8_t>(s[2].begin(), s[2].end() - 100)})},
      {"not bzip2", std::vector<uint8_t>(100, 'x')},
      {"read failure", joined({s[0], s[1], s[2], s[3]}), codec_error("fallo de lectura")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = text_of(c.file);
    // The failure comes after two thirds of the file, inside a stream.
    const std::string readable = c.read_failure ? file.substr(0, file.size() * 2 / 3) : file;
    morvek::testing::ScriptedSource one(readable, 8192, c.read_failure);
    morvek::testing::ScriptedSource many(readable, 64 * 1024, c.read_failure);
    auto sequential = Bzip2Decoder::create(one).value();
    auto parallel = Bzip2ParallelDecoder::create(many, 4, kMaxPiece).value();
    // libbz2 hands out a damaged block's bytes before it finds the damage, as many as
    // each read asks for: both are read in reads of the same size.
    const auto expected = morvek::testing::read_until_failure(*sequential, 3000);
    const auto got = morvek::testing::read_until_failure(*parallel, 3000);
    EXPECT_TRUE(got.first == expected.first) << got.first.size() << " bytes, not " << expected.first.size();
    ASSERT_EQ(got.second.has_value(), expected.second.has_value());
    if (expected.second) {
      EXPECT_TRUE(*got.second == *expected.second) << got.second->text();
    }
  }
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
  MemoryReader source(bytes_of(theirs));
  auto parallel = Bzip2ParallelDecoder::create(source, 3).value();
  EXPECT_TRUE(text_of(read_all(*parallel).value()) == data);
}

}  // namespace
}  // namespace morvek::codec
