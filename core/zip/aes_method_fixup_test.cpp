#include "core/zip/aes_method_fixup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/zip/archive_writer.h"
#include "core/zip/zip_format.h"
#include "tests/support/temp_folder.h"

namespace morvek::zip {
namespace {

using morvek::testing::read_file;
using morvek::testing::TempFolder;
using morvek::testing::write_file;

// Runs the pass on `path`, opened with `flags`, as a writer runs it on its own output.
Result<void> fix_file(const std::filesystem::path& path, int flags = O_RDWR) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto fixed = fix_aes_method_fields(fd);
  ::close(fd);
  return fixed;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Two AES entries and a plain one, as this program writes them (method 99 everywhere).
std::string aes_archive(const std::filesystem::path& path) {
  auto out = platform::OutputFile::create(path, platform::CreateMode::Truncate, 0644, 0);
  ZipWriter writer(*out);
  EntryOptions secret;
  secret.password = "pw";
  const uint8_t data[] = {1, 2, 3};
  EXPECT_TRUE(writer.start_file("a", secret).has_value());
  EXPECT_TRUE(writer.write(data).has_value());
  EXPECT_TRUE(writer.start_file("plain", EntryOptions{}).has_value());
  EXPECT_TRUE(writer.start_file("b", secret).has_value());
  EXPECT_TRUE(writer.finish().has_value());
  EXPECT_TRUE(out->close().has_value());
  return read_file(path);
}

// Offsets of the central headers, from the end record (no ZIP64 here).
std::vector<size_t> central_offsets(const std::string& bytes) {
  const auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t end = bytes.rfind("PK\x05\x06");
  size_t pos = load_u32(data, end + 16);
  std::vector<size_t> out;
  for (uint16_t i = 0; i < load_u16(data, end + 10); ++i) {
    out.push_back(pos);
    pos += kCentralHeaderSize + load_u16(data, pos + 28) + load_u16(data, pos + 30) +
           load_u16(data, pos + 32);
  }
  return out;
}

void set_u16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

TEST(FixAesMethodFields, RestoresMethod99OnlyWhereItIsMissing) {
  for (const size_t comment : {size_t{0}, size_t{0xffff}}) {
    TempFolder temp;
    const auto path = temp / "a.zip";
    std::string good = aes_archive(path);
    if (comment != 0) {
      set_u16(good, good.size() - 2, static_cast<uint16_t>(comment));
      good += std::string(comment, '#');
    }
    const auto offsets = central_offsets(good);
    ASSERT_EQ(offsets.size(), 3u);
    // The first AES entry lost its method, as a raw copy by another library leaves it;
    // the second keeps 99; the plain one has no 0x9901 block at all.
    std::string broken = good;
    set_u16(broken, offsets[0] + 10, kMethodDeflate);
    write_file(path, broken);
    ASSERT_TRUE(fix_file(path).has_value());
    // Everything else, the local headers included, is byte for byte as before.
    EXPECT_EQ(read_file(path), good) << "comment " << comment;
  }
}

TEST(FixAesMethodFields, LeavesFilesWithoutEndRecordAlone) {
  TempFolder temp;
  for (const std::string& content :
       {std::string("PK\x05\x06 short", 10), std::string(100'000, 'z'), std::string()}) {
    write_file(temp / "x.zip", content);
    ASSERT_TRUE(fix_file(temp / "x.zip").has_value());
    EXPECT_EQ(read_file(temp / "x.zip"), content);
  }
}

TEST(FixAesMethodFields, AFileThatCannotBeReadIsAnIoError) {
  TempFolder temp;
  const auto path = temp / "a.zip";
  const std::string archive = aes_archive(path);
  auto result = fix_file(path, O_WRONLY);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_file(path), archive);
}

// A central directory alone (no entry data: the pass never reads it) with `count` headers
// carrying 0x9901 and method 8, ending in ZIP64 records.
std::vector<uint8_t> zip64_directory(size_t count) {
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  for (size_t i = 0; i < count; ++i) {
    w.u32(kCentralHeaderSignature);
    w.u16(kVersionMadeByUnix);
    w.u16(kVersionAes);
    w.u16(kFlagEncrypted);
    w.u16(kMethodDeflate);
    for (int k = 0; k < 4; ++k) w.u32(0);  // time and date, crc, both sizes
    w.u16(1);   // name length
    w.u16(15);  // extra: an unrelated block, then AES
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.u32(0);
    w.u32(0);
    w.u8('n');
    w.u16(0x5455);
    w.u16(0);
    w.u16(kExtraAes);
    w.u16(7);
    w.u16(2);
    w.bytes(std::string_view("AE"));
    w.u8(3);
    w.u16(kMethodDeflate);
  }
  const uint64_t size = bytes.size();
  w.u32(kZip64EndRecordSignature);
  w.u64(44);
  w.u16(kVersionMadeByUnix);
  w.u16(kVersionZip64);
  w.u32(0);
  w.u32(0);
  w.u64(count);
  w.u64(count);
  w.u64(size);
  w.u64(0);
  w.u32(kZip64LocatorSignature);
  w.u32(0);
  w.u64(size);
  w.u32(1);
  w.u32(kEndRecordSignature);
  w.u16(0);
  w.u16(0);
  w.u16(0xffff);
  w.u16(0xffff);
  w.u32(0xffffffff);
  w.u32(0xffffffff);
  w.u16(0);
  return bytes;
}

TEST(FixAesMethodFields, WalksZip64DirectoriesThroughTheLocator) {
  constexpr size_t kCount = 65'536;
  constexpr size_t kHeader = kCentralHeaderSize + 1 + 15;
  TempFolder temp;
  const auto path = temp / "big.zip";
  const std::vector<uint8_t> original = zip64_directory(kCount);
  write_file(path, as_text(original));
  ASSERT_TRUE(fix_file(path).has_value());
  const std::string fixed = read_file(path);
  ASSERT_EQ(fixed.size(), original.size());
  const auto data = std::span(reinterpret_cast<const uint8_t*>(fixed.data()), fixed.size());
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(load_u16(data, i * kHeader + 10), kMethodAes) << i;

  // Without its locator the directory cannot be found: nothing changes.
  std::vector<uint8_t> no_locator = original;
  const size_t locator = no_locator.size() - kEndRecordSize - kZip64LocatorSize;
  no_locator[locator] = 'X';
  write_file(path, as_text(no_locator));
  ASSERT_TRUE(fix_file(path).has_value());
  EXPECT_EQ(read_file(path), as_text(no_locator));
}

}  // namespace
}  // namespace morvek::zip
