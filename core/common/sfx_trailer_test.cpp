/*
 * Tests the self-extractor trailer: the exact bytes the encoder writes, a round trip through every
 * format's tag, and the inputs the decoder refuses or accepts. It also covers finding a format by
 * its tag and reading the trailer from a real file. The decoder cases are built by trailer(),
 * which writes the fields directly, so a mistake in the encoder cannot cancel out one in the
 * decoder.
 */
#include "core/common/sfx_trailer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using Bytes = std::array<uint8_t, kSfxTrailerSize>;

// A trailer assembled field by field, independently of the encoder.
Bytes trailer(std::string_view magic, uint64_t offset, uint64_t length, std::string_view tag) {
  // Bytes after the tag stay zero from the initializer, which gives the NUL padding; an eight-byte
  // tag fills the field and leaves none.
  Bytes bytes{};
  std::copy(magic.begin(), magic.end(), bytes.begin());
  for (size_t i = 0; i < 8; ++i) {
    bytes[8 + i] = static_cast<uint8_t>(offset >> (8 * i));
    bytes[16 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  std::copy(tag.begin(), tag.end(), bytes.begin() + 24);
  return bytes;
}

TEST(SfxTrailer, EncodesEveryFieldLittleEndianWithTheTagNulPadded) {
  const Bytes bytes = encode_sfx_trailer(300000, 5000, Format::TarBz2);
  const std::vector<uint8_t> expected = {
      'K', 'V', 'R', 'O', 'S', 'F', 'X', '1',       //
      0xE0, 0x93, 0x04, 0, 0, 0, 0, 0,              // 300,000
      0x88, 0x13, 0, 0, 0, 0, 0, 0,                 // 5,000
      0x74, 0x61, 0x72, 0x2E, 0x62, 0x7A, 0x32, 0,  // "tar.bz2"
  };
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST(SfxTrailer, EveryFormatRoundTripsThroughItsTag) {
  for (size_t i = 0; i < kFormatCount; ++i) {
    const auto format = static_cast<Format>(i);
    // Offset 7 and length 0 mean the trailer must end the file at 7 + 0 + 32 = 39 bytes.
    const auto payload = decode_sfx_trailer(encode_sfx_trailer(7, 0, format), 39);
    ASSERT_TRUE(payload) << format_extension(format);
    EXPECT_EQ(payload->format_tag, format_extension(format));
    EXPECT_EQ(format_of_sfx_tag(payload->format_tag), format);
  }
}

TEST(SfxTrailer, DecodingRefusesWhatDoesNotDescribeTheFile) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t file_size;
    std::optional<SfxPayload> expected;
  };
  // For "matching", 100 + 50 + 32 = 182. For "end past the file", (kMax - 40) + 40 = kMax does not
  // overflow, but it leaves no room for the 32 trailer bytes. For "tag of eight bytes", all 8
  // bytes are kept because no NUL follows them.
  const Case cases[] = {
      {"matching", trailer("KVROSFX1", 100, 50, "zip"), 182, SfxPayload{100, 50, "zip"}},
      {"empty archive", trailer("KVROSFX1", 100, 0, "gz"), 132, SfxPayload{100, 0, "gz"}},
      {"one byte short", trailer("KVROSFX1", 100, 50, "zip"), 181, std::nullopt},
      {"one byte long", trailer("KVROSFX1", 100, 50, "zip"), 183, std::nullopt},
      {"offset + length overflows", trailer("KVROSFX1", kMax, 2, "zip"), 33, std::nullopt},
      {"end past the file", trailer("KVROSFX1", kMax - 40, 40, "zip"), kMax, std::nullopt},
      {"other magic", trailer("KVROSFX2", 100, 50, "zip"), 182, std::nullopt},
      {"lower-case magic", trailer("kvrosfx1", 100, 50, "zip"), 182, std::nullopt},
      {"no tag", trailer("KVROSFX1", 100, 50, ""), 182, std::nullopt},
      // Not a format, but a tag: the reader of the payload refuses it by name.
      {"unknown tag", trailer("KVROSFX1", 100, 50, "exe"), 182, SfxPayload{100, 50, "exe"}},
      {"tag of eight bytes", trailer("KVROSFX1", 0, 0, "tar.zstd"), 32, SfxPayload{0, 0, "tar.zstd"}},
      {"invalid UTF-8 tag", trailer("KVROSFX1", 0, 0, "z\xFFp"), 32, SfxPayload{0, 0, "z\uFFFDp"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_sfx_trailer(c.bytes, c.file_size), c.expected) << c.what;
  }
}

TEST(SfxTrailer, OnlyTheTwelveDottedNamesAreTags) {
  // Matching is exact, so an alias, another case, a trailing space, a stray dot or an eight-byte
  // name are all refused.
  for (const std::string_view tag : {"", "tgz", "ZIP", "tar.", ".zip", "zip ", "exe", "tar.zstd"}) {
    EXPECT_EQ(format_of_sfx_tag(tag), std::nullopt) << tag;
  }
  EXPECT_EQ(format_of_sfx_tag("tar.zst"), Format::TarZst);
}

TEST(SfxTrailer, ReadsTheLastBytesOfAFile) {
  morvek::testing::TempFolder temp;
  // Offset 4 and length 3 after the 7-byte "stubarc" describe the 3 bytes "arc" after "stub". The
  // file is then 7 + 32 = 39 bytes, which matches.
  const auto bytes = encode_sfx_trailer(4, 3, Format::SevenZip);
  morvek::testing::write_file(temp / "x", std::string("stubarc") +
                                              std::string(bytes.begin(), bytes.end()));
  const auto read = read_sfx_trailer(temp / "x");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (SfxPayload{4, 3, "7z"}));

  // Shorter than a trailer, or its bytes one short of it: no trailer, not an error.
  morvek::testing::write_file(temp / "short", std::string(bytes.begin(), bytes.end() - 1));
  const auto short_one = read_sfx_trailer(temp / "short");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(*short_one, std::nullopt);
}

TEST(SfxTrailer, AnUnreadableFileIsAnIoError) {
  morvek::testing::TempFolder temp;
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  // A missing file, a FIFO and a folder all end before any trailer is decoded, and each must come
  // back as an Io error.
  for (const auto& path : {temp / "missing", temp / "fifo", temp.path()}) {
    const auto read = read_sfx_trailer(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().kind(), ErrorKind::Io) << path;
  }
}

}  // namespace
}  // namespace morvek
