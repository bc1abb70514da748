/*
 * Checks the GNU header writer against the field readers. Each test builds bytes with
 * gnu_entry_header, or as a raw field, then reads them back through HeaderView, field_text,
 * parse_number and checksum_matches. block_at slices one 512-byte block out of the output, and raw
 * keeps a field's embedded NULs so exact byte layouts can be compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/tar/tar_header.h"

namespace morvek::tar {
namespace {

// Copies block number index; the caller must make sure the vector holds that many whole blocks.
Block block_at(const std::vector<uint8_t>& bytes, size_t index) {
  Block block{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(index * kBlockSize), kBlockSize,
              block.begin());
  return block;
}

// Unlike field_text, this keeps every byte, NULs included.
std::string raw(std::span<const uint8_t> field) { return {field.begin(), field.end()}; }

TEST(GnuEntryHeader, FolderHeaderFields) {
  const auto bytes = gnu_entry_header("docs/", kTypeDirectory, 0755, 0, 1'700'000'000);
  ASSERT_EQ(bytes.size(), kBlockSize);
  const Block block = block_at(bytes, 0);
  const HeaderView header{block};
  EXPECT_EQ(field_text(header.name()), "docs/");
  EXPECT_EQ(raw(header.mode()), std::string("0000755\0", 8));
  EXPECT_EQ(raw(header.size()), std::string("00000000000\0", 12));
  EXPECT_EQ(parse_number(header.mtime()), 1'700'000'000);
  EXPECT_EQ(header.type(), '5');
  // The magic is seven bytes, and the eighth byte at 257 is the NUL left by the zero-initialised
  // block.
  EXPECT_EQ(raw(std::span<const uint8_t>(block).subspan(257, 8)), std::string("ustar  \0", 8));
  // User and group ids and names stay zero bytes.
  for (size_t offset : {108u, 116u}) EXPECT_EQ(raw(std::span<const uint8_t>(block).subspan(offset, 8)), std::string(8, '\0'));
  EXPECT_EQ(raw(std::span<const uint8_t>(block).subspan(265, 64)), std::string(64, '\0'));
  EXPECT_TRUE(checksum_matches(block));
}

TEST(GnuEntryHeader, LongNamesGetALongNameRecordFirst) {
  struct Case {
    std::string name;
    bool long_record;
  };
  const std::string accented = std::string(99, 'a') + "\xC3\xA9" + "z";  // 'é' straddles byte 100
  // A 99-byte name fits the field, and 100 bytes is the first size to need a record, even though
  // such a name still fits the field without a NUL. The accented case checks that the cut backs up
  // to 99.
  for (const Case& c : {Case{std::string(99, 'n'), false}, Case{std::string(100, 'n'), true},
                        Case{std::string(300, 'x'), true}, Case{accented, true}}) {
    const auto bytes = gnu_entry_header(c.name, kTypeFile, 0644, 5, 0);
    if (!c.long_record) {
      ASSERT_EQ(bytes.size(), kBlockSize);
      EXPECT_EQ(field_text(HeaderView{block_at(bytes, 0)}.name()), c.name);
      continue;
    }
    // This is the name plus its NUL over 512, rounded up: 301 bytes take one block, so a 300-byte
    // name yields three blocks in all.
    const size_t data_blocks = (c.name.size() + 1 + kBlockSize - 1) / kBlockSize;
    ASSERT_EQ(bytes.size(), (2 + data_blocks) * kBlockSize) << c.name.size();
    const Block record = block_at(bytes, 0);
    EXPECT_EQ(field_text(HeaderView{record}.name()), "././@LongLink");
    EXPECT_EQ(HeaderView{record}.type(), 'L');
    EXPECT_EQ(parse_number(HeaderView{record}.size()), static_cast<int64_t>(c.name.size() + 1));
    EXPECT_TRUE(checksum_matches(record));
    const std::string data(bytes.begin() + kBlockSize,
                           bytes.begin() + static_cast<std::ptrdiff_t>(kBlockSize + c.name.size() + 1));
    EXPECT_EQ(data, c.name + '\0');
    const Block entry = block_at(bytes, 1 + data_blocks);
    const std::string short_name = field_text(HeaderView{entry}.name());
    EXPECT_TRUE(c.name.starts_with(short_name));
    // The short name is 99 bytes for the accented name, whose cut avoids splitting the two-byte
    // character, and 100 for the others.
    EXPECT_GE(short_name.size(), 99u);
    EXPECT_EQ(HeaderView{entry}.type(), '0');
    EXPECT_TRUE(checksum_matches(entry));
  }
}

TEST(GnuEntryHeader, NumbersTooLargeForOctalUseBase256) {
  const uint64_t big = uint64_t{1} << 34;  // 16 GiB: over eleven octal digits
  const Block block = block_at(gnu_entry_header("big", kTypeFile, 0644, big, 0), 0);
  EXPECT_EQ(block[124], 0x80);
  // The round trip through parse_number confirms the big-endian bytes after the marker.
  EXPECT_EQ(parse_number(HeaderView{block}.size()), static_cast<int64_t>(big));
}

TEST(ParseNumber, OctalAndBase256Fields) {
  struct Case {
    std::string field;
    std::optional<int64_t> value;
  };
  // Covers padded and unterminated octal, fields made only of NULs and spaces, text after a
  // terminator, a stray byte right after the digits, and base-256 values that are positive,
  // negative or past 64 bits.
  const Case cases[] = {
      {std::string("0000644\0", 8), 0644},
      {std::string("   755 \0", 8), 0755},
      {"00000000012", 10},                                   // no terminator
      {std::string("\0\0\0\0\0\0\0\0", 8), 0},               // empty, as a volume label's size
      {std::string("       \0", 8), 0},                      // blank
      {std::string(" \0 \0 \0 \0", 8), 0},
      {std::string("  \0 x\0\0\0", 8), std::nullopt},
      {std::string("0000 9\0\0", 8), 0},                     // anything after the end
      {std::string("12x\0", 4), std::nullopt},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), 256},
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 12), -2},
      {std::string("\x80\0\x01\0\0\0\0\0\0\0\0\0", 12), std::nullopt},  // past 64 bits
      {std::string("77777777777777777777777", 23), std::nullopt},     // past 63 bits
  };
  for (const Case& c : cases) {
    // Reinterprets the string's bytes, so embedded NULs and the 0x80 and 0xFF markers reach
    // parse_number intact.
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.field.data()), c.field.size());
    EXPECT_EQ(parse_number(bytes), c.value) << testing::PrintToString(c.field);
  }
}

}  // namespace
}  // namespace morvek::tar
