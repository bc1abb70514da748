/*
 * Tests the gzip encoder and decoder against each other, against fixed header bytes, and against
 * the gzip and pigz command-line tools. encode builds a single member with the streaming
 * GzipEncoder, while gzip_member builds one with libdeflate. member_with_header_crc rewrites a
 * member so that it carries FHCRC, which forces the decoder onto zlib streaming. The decoder tests
 * cover multi-member files, the move from whole-member to streamed decoding, trailing zero
 * padding, and the exact error texts reported after whole members have already been delivered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/codec/crc32.h"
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

// One write followed by one finish, so the result is one member produced by the streaming path.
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
  // Extra flags per level as zlib writes them: 4 for levels 0 and 1, 0 for level 6 and 2 for level
  // 9.
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{6, 0}, Case{9, 2}}) {
    const auto out = encode("hola", c.level, {.mtime = 0x01020304, .name = "informe.pdf"});
    // The bytes are magic 1F 8B, method 8, flags 8 (FNAME only), the mtime 0x01020304
    // little-endian as 4 3 2 1, extra flags and system 255 (10 bytes), then the 11-byte name and
    // its NUL, 22 bytes in all.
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
  // libdeflate's header at level 6: no flags, mtime 0, extra flags 0 and system 255.
  EXPECT_EQ(header, (std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 255}));
  // Confirms that the data was really compressed and not stored.
  EXPECT_LT(member.size(), data.size() / 2);
  EXPECT_EQ(decode(member).value(), data);
}

// Into a caller's buffer: the same member, nothing past it touched; a buffer below the
// bound is refused before anything is written.
TEST(GzipEncoder, MemberIntoABufferOfTheBound) {
  const std::string data = compressible_bytes(100'000);
  const auto member = gzip_member(bytes_of(data), 6).value();
  // Sixteen bytes of 0xA5 past the bound reveal any write beyond the member.
  std::vector<uint8_t> out(gzip_member_bound(data.size()) + 16, 0xA5);
  const size_t size = gzip_member_into(bytes_of(data), 6, out).value();
  EXPECT_TRUE(std::equal(member.begin(), member.end(), out.begin(), out.begin() + size));
  EXPECT_EQ(size, member.size());
  EXPECT_TRUE(std::all_of(out.begin() + size, out.end(), [](uint8_t b) { return b == 0xA5; }));

  // One byte under the bound is refused even though the member itself would fit, because
  // gzip_member_into checks against the bound, not the actual size.
  std::vector<uint8_t> small(gzip_member_bound(data.size()) - 1, 0xA5);
  EXPECT_FALSE(gzip_member_into(bytes_of(data), 6, small).has_value());
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xA5; }));
}

TEST(GzipDecoder, ReadsEveryMemberAndKeepsTheFirstTime) {
  // A timed first member is followed by members with time 5, one of them empty, so this checks
  // that empty members add nothing and that later times do not replace the first.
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
  // Every 97th prefix, including the empty one, must fail, so a cut member is never taken as
  // complete.
  for (size_t cut = 0; cut < good.size(); cut += 97) {
    EXPECT_FALSE(decode(std::span(good).first(cut)).has_value()) << "cut at " << cut;
  }
  auto bad_crc = good;
  // The trailer is the CRC-32 and then the length, each 4 bytes little-endian, so size-6 is the
  // CRC's third byte.
  bad_crc[bad_crc.size() - 6] ^= 0x40;
  EXPECT_FALSE(decode(bad_crc).has_value());
  auto trailing = good;
  trailing.insert(trailing.end(), {'x', 'y', 'z'});
  EXPECT_FALSE(decode(trailing).has_value());
  const std::string not_gzip = "plain text, not gzip";
  EXPECT_FALSE(decode(bytes_of(not_gzip)).has_value());
}

// A member of `data` whose header carries a CRC of its own (FHCRC), which only zlib checks.
std::vector<uint8_t> member_with_header_crc(std::string_view data, bool damaged = false) {
  const auto plain = gzip_member(bytes_of(data), 6).value();
  std::vector<uint8_t> out(plain.begin(), plain.begin() + 10);
  // Flag 0x02 is FHCRC. The header CRC is the low 16 bits of the CRC-32 of the 10 header bytes,
  // written little-endian; with `damaged` its lowest bit is flipped.
  out[3] = 0x02;
  const uint32_t crc = crc32_update(0, out) ^ (damaged ? 1u : 0u);
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.insert(out.end(), plain.begin() + 10, plain.end());
  return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> members) {
  std::vector<uint8_t> file;
  for (const auto& member : members) file.insert(file.end(), member.begin(), member.end());
  return file;
}

// Everything decoded before the first failure, and the failure.
std::pair<std::string, std::optional<platform::IoError>> decode_until_failure(std::span<const uint8_t> file) {
  MemoryReader source(file);
  auto decoder = GzipDecoder::create(source).value();
  return morvek::testing::read_until_failure(*decoder);
}

// Members are decoded whole while they fit; one that does not (too large, or with a header
// CRC) and every member after it stream through zlib, with the same bytes. A file read
// whole first gives a member the room its last member states it holds: whatever that
// says, every member gives its bytes.
TEST(GzipDecoder, MembersThatCannotBeDecodedWholeGiveTheSameBytes) {
  // The sizes sit around the 10 MiB whole-decode limit: `big` is 11 MiB and so too large, while a,
  // z, tiny and empty fit.
  const std::string a = compressible_bytes(300'000, 1);
  const std::string big = compressible_bytes(11u << 20, 2);  // more than one piece holds
  const std::string z = compressible_bytes(70'000, 3);
  // 3 MiB of zeros at level 9 compress about a thousandfold, so a member's contents can far exceed
  // its compressed size.
  const std::string zeros(3u << 20, '\0');
  const auto first = encode(a, 6, {.mtime = 1'234'567'890, .name = "a"});
  const auto large = gzip_member(bytes_of(big), 1).value();
  const auto last = gzip_member(bytes_of(z), 6).value();
  const auto tiny = gzip_member(bytes_of("z"), 6).value();
  const auto empty = gzip_member(bytes_of(""), 6).value();
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::string expected;
    uint32_t mtime;
  };
  const Case cases[] = {
      {"header CRC in the middle", joined({first, member_with_header_crc(big.substr(0, 50'000)), last}),
       a + big.substr(0, 50'000) + z, 1'234'567'890},
      {"header CRC first", joined({member_with_header_crc(a), last}), a + z, 0},
      {"large member in the middle", joined({first, large, last, first}), a + big + z + a, 1'234'567'890},
      {"large member first", joined({encode(big, 1, {.mtime = 42, .name = {}}), first}), big + a, 42},
      {"a large member, then a tiny one", joined({first, tiny}), a + "z", 1'234'567'890},
      {"a tiny member, then an empty one", joined({tiny, empty}), "z", 0},
      {"only an empty member", empty, "", 0},
      {"contents a thousand times the input", gzip_member(bytes_of(zeros), 9).value(), zeros, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader source(c.file);
    auto decoder = GzipDecoder::create(source).value();
    const auto all = read_all(*decoder);
    ASSERT_TRUE(all.has_value()) << all.error().text();
    // Compared with == so that a mismatch does not print multi-megabyte strings.
    EXPECT_TRUE(text_of(*all) == c.expected);
    EXPECT_EQ(decoder->first_member_mtime(), c.mtime);
  }
}

// Zero bytes from the end of the last member to the end of the file are padding, whether
// that member was decoded whole or streamed; the last member's trailer size is known.
// Anything but zeros after them is still refused.
TEST(GzipDecoder, ZeroBytesAfterTheLastMemberArePadding) {
  const std::string a = compressible_bytes(70'000, 5);
  const std::string b = compressible_bytes(1'000, 6);
  const auto whole = joined({gzip_member(bytes_of(a), 6).value(), gzip_member(bytes_of(b), 6).value()});
  const auto streamed = joined({member_with_header_crc(a), member_with_header_crc(b)});
  const std::vector<uint8_t> zeros(70'000, 0);  // more than the streaming window holds
  for (const auto& [what, members] : {std::pair{"whole", whole}, std::pair{"streamed", streamed}}) {
    // One zero byte, a 512-byte block, and a run longer than one 32 KiB read.
    for (const size_t count : {size_t{1}, size_t{512}, zeros.size()}) {
      SCOPED_TRACE(std::string(what) + ", zeros: " + std::to_string(count));
      const auto padded = joined({members, std::vector<uint8_t>(zeros.begin(), zeros.begin() + count)});
      MemoryReader source(padded);
      auto decoder = GzipDecoder::create(source).value();
      const auto all = read_all(*decoder);
      ASSERT_TRUE(all.has_value()) << all.error().text();
      EXPECT_TRUE(text_of(*all) == a + b);
      // b is 1,000 bytes, so the trailer size equals b.size() without wrapping modulo 2^32.
      EXPECT_EQ(decoder->last_member_size(), b.size());

      auto then_junk = padded;
      then_junk.push_back('x');
      const auto junk = decode(then_junk);
      ASSERT_FALSE(junk.has_value());
      EXPECT_EQ(junk.error().text(), "datos gzip dañados: datos tras los ceros del final");
    }
  }
  // Zeros alone are no gzip file.
  EXPECT_FALSE(decode(std::vector<uint8_t>(512, 0)).has_value());
}

// Damage after members that were decoded whole: their bytes come first, then zlib's own
// error for the damaged member.
TEST(GzipDecoder, DamageAfterWholeMembersGivesTheStreamingError) {
  // Both members fit the whole-decode limit, so each failure below arises at the switch to zlib
  // for the damaged second member, and the texts are zlib's.
  const std::string a = compressible_bytes(200'000, 4);
  const std::string b = compressible_bytes(150'000, 5);
  const auto first = gzip_member(bytes_of(a), 6).value();
  const auto second = gzip_member(bytes_of(b), 6).value();
  auto bad_data_crc = second;
  bad_data_crc.at(bad_data_crc.size() - 6) ^= 0x40;
  auto bad_length = second;
  // size-2 is the third length byte, so the length check fails while the data CRC still matches.
  bad_length.at(bad_length.size() - 2) ^= 0x01;
  auto bad_method = second;
  // Byte 2 is the compression method, and only 8 (Deflate) is defined.
  bad_method.at(2) = 7;
  auto bad_block = second;
  // Byte 10 starts the Deflate data; bit 0 is BFINAL and bits 1-2 give the first block's type, so
  // setting both gives type 3.
  bad_block.at(10) |= 0x06;  // block type 3, which does not exist
  const std::vector<uint8_t> garbage = {'x', 'y', 'z'};
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::string error;
  };
  const Case cases[] = {
      {"data CRC", joined({first, bad_data_crc, first}), "datos gzip dañados: incorrect data check"},
      {"length", joined({first, bad_length}), "datos gzip dañados: incorrect length check"},
      {"header CRC", joined({first, member_with_header_crc(b, true)}), "datos gzip dañados: header crc mismatch"},
      {"method", joined({first, bad_method}), "datos gzip dañados: unknown compression method"},
      {"block type", joined({first, bad_block}), "datos gzip dañados: invalid block type"},
      {"trailing garbage", joined({first, second, garbage}), "datos gzip dañados: incorrect header check"},
      {"cut inside", joined({first, std::vector<uint8_t>(second.begin(), second.begin() + 5000)}),
       "flujo gzip truncado"},
      {"cut inside the trailer", joined({first, std::vector<uint8_t>(second.begin(), second.end() - 3)}),
       "flujo gzip truncado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [got, failure] = decode_until_failure(c.file);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text(), c.error);
    EXPECT_EQ(failure->kind(), platform::IoErrorKind::Other);
    // Output must cover all of `a` and be a prefix of a + b, so whole-decoded bytes arrive before
    // the error and nothing wrong comes after them.
    EXPECT_GE(got.size(), a.size());
    EXPECT_TRUE(got == (a + b).substr(0, got.size()));
  }
}

TEST(GzipInterop, GzipToolAcceptsOursAndWeReadPigzOutput) {
  morvek::testing::TempFolder dir;
  const std::string data = compressible_bytes(300'000);
  const auto ours = encode(data, 9, {.mtime = 1'600'000'000, .name = "datos.txt"});
  morvek::testing::write_file(dir / "ours.gz", text_of(ours));
  // gzip -t exits 0 only when the file tests intact, header name and time included.
  EXPECT_EQ(run_tool("gzip -t " + quoted(dir / "ours.gz")), 0);

  // pigz writes its own independent blocks; -i makes them separate, flushed pieces.
  const std::string theirs = morvek::testing::compressed_by_tool(dir.path(), data, "pigz -k -i -b 32", ".gz");
  EXPECT_EQ(decode(bytes_of(theirs)).value(), data);
}

}  // namespace
}  // namespace morvek::codec
