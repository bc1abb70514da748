#include <gtest/gtest.h>

#include <algorithm>

#include "core/codec/stream_codec_test_util.h"
#include "core/codec/xz_decoder.h"
#include "core/codec/xz_encoder.h"
#include "tests/support/temp_folder.h"

namespace morvek::codec {
namespace {

using morvek::testing::bytes_of;
using morvek::testing::compressible_bytes;
using morvek::testing::quoted;
using morvek::testing::run_tool;
using morvek::testing::text_of;

std::vector<uint8_t> encode(std::string_view data, const XzSettings& settings) {
  std::vector<uint8_t> out;
  VectorWriter sink(out);
  auto encoder = XzEncoder::create(sink, settings);
  EXPECT_TRUE(encoder.has_value());
  // Feed in uneven pieces, as a tar stream arrives.
  for (size_t at = 0; at < data.size(); at += 10'007) {
    EXPECT_TRUE((*encoder)->write(bytes_of(data.substr(at, 10'007))).has_value());
  }
  EXPECT_TRUE((*encoder)->finish().has_value());
  return out;
}

std::expected<std::string, platform::IoError> decode(std::span<const uint8_t> data) {
  return morvek::testing::decode_with<XzDecoder>(data);
}

// Fast mode with the hash-chain match finder, as the low presets are.
XzSettings fast(uint32_t preset, uint32_t dict_size, uint32_t depth) {
  XzSettings settings;
  settings.preset = preset;
  settings.dict_size = dict_size;
  settings.nice_len = 128;
  settings.depth = depth;
  settings.fast_mode = true;
  settings.match_finder = XzMatchFinder::HashChain4;
  return settings;
}

XzSettings small_blocks(uint32_t threads) {
  XzSettings settings = fast(1, 1u << 20, 8);
  settings.block_size = 100'000;
  settings.threads = threads;
  return settings;
}

TEST(XzEncoder, OutputDoesNotDependOnThreadsAndHoldsSeveralBlocks) {
  const std::string data = compressible_bytes(450'000);
  const auto one = encode(data, small_blocks(1));
  const auto four = encode(data, small_blocks(4));
  EXPECT_TRUE(one == four);
  EXPECT_EQ(decode(one).value(), data);
}

// While the threads are busy, writes and the finish wait for them and ask the poll with the
// input they have not compressed yet; that leaves the bytes as they were. A no stops the
// waiting call with "cancelado".
TEST(XzEncoder, WaitingCallsAskThePollWhichCanStopThem) {
  const std::string data = compressible_bytes(6'000'000);
  XzSettings slow;  // preset 6, normal mode: each 1 MB block keeps a thread busy a while
  slow.block_size = 1'000'000;
  slow.threads = 2;

  std::vector<uint8_t> polled_out;
  VectorWriter polled_sink(polled_out);
  auto polled = XzEncoder::create(polled_sink, slow).value();
  std::vector<uint64_t> backlogs;
  uint64_t written = 0;
  polled->set_poll([&](uint64_t backlog) {
    EXPECT_LE(backlog, written);
    backlogs.push_back(backlog);
    return true;
  });
  for (size_t at = 0; at < data.size(); at += 65'536) {
    const auto piece = bytes_of(std::string_view(data).substr(at, 65'536));
    written += piece.size();
    ASSERT_TRUE(polled->write(piece).has_value());
  }
  ASSERT_TRUE(polled->finish().has_value());
  // Two threads cannot compress six blocks as fast as they are written.
  ASSERT_FALSE(backlogs.empty());
  EXPECT_GT(*std::max_element(backlogs.begin(), backlogs.end()), 1'000'000u);
  EXPECT_TRUE(polled_out == encode(data, slow));

  std::vector<uint8_t> stopped_out;
  VectorWriter stopped_sink(stopped_out);
  auto stopped = XzEncoder::create(stopped_sink, slow).value();
  stopped->set_poll([](uint64_t) { return false; });
  std::expected<void, platform::IoError> outcome;
  for (size_t at = 0; outcome && at < data.size(); at += 65'536) {
    outcome = stopped->write(bytes_of(data.substr(at, 65'536)));
  }
  if (outcome) outcome = stopped->finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), platform::IoErrorKind::Interrupted);
  EXPECT_EQ(outcome.error().text(), "cancelado");
}

TEST(XzDecoder, ReadsConcatenatedStreams) {
  const std::string a = compressible_bytes(1000, 1), b = compressible_bytes(2000, 2);
  auto file = encode(a, small_blocks(1));
  const auto second = encode(b, small_blocks(2));
  file.insert(file.end(), second.begin(), second.end());
  EXPECT_EQ(decode(file).value(), a + b);
}

// Blocks decoded side by side give what one thread gives: the bytes, and the error after
// them when the file is damaged or cut.
TEST(XzDecoder, ThreadsGiveTheSameBytesAndErrors) {
  const std::string data = compressible_bytes(900'000);
  const auto good = encode(data, small_blocks(4));
  auto damaged = good;
  damaged.at(good.size() / 2) ^= 0x20;
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  };
  const Case cases[] = {
      {"sound", good},
      {"damaged block", damaged},
      {"cut inside a block", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3))},
      {"cut in the index", std::vector<uint8_t>(good.begin(), good.end() - 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader one_source(c.file), many_source(c.file);
    auto one = XzDecoder::create(one_source, 1).value();
    auto many = XzDecoder::create(many_source, 4).value();
    const auto expected = morvek::testing::read_until_failure(*one);
    const auto got = morvek::testing::read_until_failure(*many);
    ASSERT_EQ(got.second.has_value(), expected.second.has_value());
    if (expected.second) {
      EXPECT_TRUE(*got.second == *expected.second) << got.second->text();
      // Of a damaged block, what was decoded before the damage was found may come out in
      // different amounts; everything before that block comes out either way.
      const bool got_less = got.first.size() < expected.first.size();
      const std::string& shorter = got_less ? got.first : expected.first;
      const std::string& longer = got_less ? expected.first : got.first;
      EXPECT_TRUE(longer.starts_with(shorter));
      EXPECT_GE(shorter.size(), 300'000u);
      EXPECT_TRUE(data.starts_with(shorter.substr(0, 300'000)));
    } else {
      EXPECT_TRUE(got.first == expected.first);
    }
  }
}

TEST(XzDecoder, RefusesTruncatedDamagedAndForeignData) {
  const std::string data = compressible_bytes(40'000);
  const auto good = encode(data, small_blocks(1));
  for (size_t cut = 0; cut < good.size(); cut += 101) {
    EXPECT_FALSE(decode(std::span(good).first(cut)).has_value()) << "cut at " << cut;
  }
  auto flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_FALSE(decode(flipped).has_value());
  const std::string text = "not xz at all";
  EXPECT_FALSE(decode(bytes_of(text)).has_value());
}

// The xz tool with the same LZMA2 options and block size writes the same bytes: the
// options we pass are the ones we mean, match finder included.
TEST(XzInterop, SameBytesAsTheXzToolWithTheSameOptions) {
  morvek::testing::TempFolder dir;
  const std::string data = compressible_bytes(300'000);
  morvek::testing::write_file(dir / "input", data);
  struct Case {
    XzSettings settings;
    std::string options;
  };
  const XzSettings store = fast(0, 256u << 10, 4);
  XzSettings balanced;  // the defaults: preset 6 as published
  balanced.threads = 2;
  for (const Case& c : {Case{store, "preset=0,mf=hc4"}, Case{balanced, "preset=6"}}) {
    const auto ours = encode(data, c.settings);
    morvek::testing::write_file(dir / "ours.xz", text_of(ours));
    EXPECT_EQ(run_tool("xz -t " + quoted(dir / "ours.xz")), 0);
    ASSERT_EQ(run_tool("xz -T2 --block-size=33554432 --check=crc64 --lzma2=" + c.options +
                       " -c " + quoted(dir / "input") + " > " + quoted(dir / "theirs.xz")),
              0);
    EXPECT_TRUE(morvek::testing::read_file(dir / "theirs.xz") == text_of(ours)) << c.options;
  }
}

}  // namespace
}  // namespace morvek::codec
