#include "core/zip/zip_reader.h"

#include <gtest/gtest.h>

#include "core/zip/archive_writer.h"
#include "core/zip/zip_format.h"
#include "core/zip/zip_test_support.h"
#include "core/zip/zip_text.h"
#include "tests/support/temp_folder.h"

namespace morvek::zip {
namespace {

using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::TempFolder;
using testing::read_entry;

constexpr std::string_view kPassword = "contraseña";

// A small archive: a folder, a Deflate file, a stored file and an AES file.
std::vector<uint8_t> sample_archive(bool with_aes) {
  TempFolder temp;
  const auto path = temp / "s.zip";
  auto out = platform::OutputFile::create(path, platform::CreateMode::Truncate, 0644, 0);
  ZipWriter writer(*out);
  EntryOptions options;
  options.unix_mode = 0100644;
  const std::string text = "línea de texto repetida\n";
  std::string body;
  for (int i = 0; i < 40; ++i) body += text;
  auto add = [&](std::string_view name, std::string_view content, const EntryOptions& o) {
    EXPECT_TRUE(writer.start_file(name, o).has_value());
    EXPECT_TRUE(writer.write({reinterpret_cast<const uint8_t*>(content.data()), content.size()}).has_value());
  };
  EXPECT_TRUE(writer.add_directory("d/", options).has_value());
  add("d/deflate.txt", body, options);
  EntryOptions stored = options;
  stored.method = kMethodStored;
  add("d/stored.bin", random_bytes(300), stored);
  if (with_aes) {
    EntryOptions secret = options;
    secret.password = std::string(kPassword);
    add("d/secret.txt", body, secret);
  }
  EXPECT_TRUE(writer.finish().has_value());
  EXPECT_TRUE(out->close().has_value());
  const std::string bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

Result<ZipArchive> open_bytes(std::vector<uint8_t> bytes) {
  return ZipArchive::open(std::make_shared<MemorySource>(std::move(bytes)));
}

// Opens the archive and reads every entry; the first error, if any.
std::optional<ArchiveError> read_everything(std::vector<uint8_t> bytes) {
  auto archive = open_bytes(std::move(bytes));
  if (!archive) return archive.error();
  for (size_t i = 0; i < archive->size(); ++i) {
    auto content = read_entry(*archive, i, kPassword);
    if (!content) return content.error();
  }
  return std::nullopt;
}

TEST(ZipReader, ReadsEveryEntryOfAnIntactArchive) {
  EXPECT_FALSE(read_everything(sample_archive(true)).has_value());
}

TEST(ZipReader, TruncationAtEveryLengthIsAZipError) {
  const auto full = sample_archive(false);
  for (size_t length = 0; length < full.size(); ++length) {
    auto error = read_everything({full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)});
    ASSERT_TRUE(error.has_value()) << "length " << length;
    EXPECT_EQ(error->kind(), ErrorKind::Zip) << "length " << length << ": " << error->detail();
  }
}

TEST(ZipReader, FlippedBytesNeverCrashAndFailAsZip) {
  for (const bool with_aes : {false, true}) {
    const auto full = sample_archive(with_aes);
    for (size_t at = 0; at < full.size(); ++at) {
      for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
        auto bytes = full;
        bytes[at] ^= mask;
        auto error = read_everything(std::move(bytes));
        // Some bytes (times, attributes, version fields) may change freely.
        if (!error) continue;
        // A flipped encryption flag or a damaged salt or verifier reads as a wrong password.
        const ErrorKind kind = error->kind();
        EXPECT_TRUE(kind == ErrorKind::Zip || kind == ErrorKind::WrongPassword)
            << "byte " << at << ": " << error_message(*error);
      }
    }
  }
}

TEST(ZipReader, FindsTheEndRecordBehindALongestComment) {
  auto bytes = sample_archive(false);
  bytes[bytes.size() - 2] = 0xff;
  bytes[bytes.size() - 1] = 0xff;
  // A comment that itself holds a false end-record signature near its end.
  std::vector<uint8_t> comment(0xffff, 'c');
  const uint8_t fake[] = {0x50, 0x4b, 0x05, 0x06};
  std::copy(std::begin(fake), std::end(fake), comment.end() - 30);
  bytes.insert(bytes.end(), comment.begin(), comment.end());
  auto archive = open_bytes(bytes);
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  EXPECT_EQ(archive->size(), 3u);
  EXPECT_EQ(archive->comment().size(), 0xffffu);
}

TEST(ZipReader, PasswordFailuresAreTheirOwnKinds) {
  auto archive = open_bytes(sample_archive(true));
  ASSERT_TRUE(archive.has_value());
  const size_t secret = testing::find_entry(*archive, "d/secret.txt").value();
  EXPECT_TRUE(archive->entry(secret).encrypted());
  struct Case {
    std::optional<std::string_view> password;
    ErrorKind expected;
  };
  for (const Case& c : {Case{std::nullopt, ErrorKind::PasswordRequired},
                        Case{"", ErrorKind::PasswordRequired},
                        Case{"otra", ErrorKind::WrongPassword}}) {
    auto reader = archive->open_entry(secret, c.password);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), c.expected);
  }
}

TEST(ZipReader, TamperedAesDataFailsTheAuthenticationCode) {
  auto bytes = sample_archive(true);
  auto archive = open_bytes(bytes);
  ASSERT_TRUE(archive.has_value());
  const size_t secret = testing::find_entry(*archive, "d/secret.txt").value();
  auto span = archive->locate(secret);
  ASSERT_TRUE(span.has_value());
  // The last byte of the encrypted payload, just before the 10-byte code.
  bytes[span->data_end - 11] ^= 0x20;
  auto tampered = open_bytes(bytes);
  ASSERT_TRUE(tampered.has_value());
  auto content = read_entry(*tampered, secret, kPassword);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().kind(), ErrorKind::Zip);
}

TEST(ZipReader, ClaimedSizesBeyondTheFileAreRefusedBeforeReading) {
  // An end record alone that announces a huge directory.
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  w.u32(kEndRecordSignature);
  w.u16(0);
  w.u16(0);
  w.u16(0xfffe);
  w.u16(0xfffe);
  w.u32(0xfffffff0);
  w.u32(0);
  w.u16(0);
  auto archive = open_bytes(bytes);
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().kind(), ErrorKind::Zip);
}

// One central header of the crafted archives below, named "x".
constexpr int64_t kHeaderBytes = kCentralHeaderSize + 1;

// What a crafted archive's end records state about its directory.
struct Directory {
  size_t headers = 0;      // central headers of the empty stored entry `name`, sharing one
                           // local header
  uint64_t count = 0;      // the count stated (without ZIP64: the 16-bit field's value)
  bool zip64 = false;      // a ZIP64 end record and locator state count, size and offset
  int64_t size_off = 0;    // added to the directory's real size where it is stated
  size_t trailing = 0;     // zero bytes after the headers, counted in the directory's size
  std::string name = "x";
};

std::vector<uint8_t> crafted_archive(const Directory& d) {
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  w.u32(kLocalHeaderSignature);
  w.u16(10);
  for (int i = 0; i < 5; ++i) w.u32(0);  // flags, method, time, date, CRC, sizes
  w.u16(static_cast<uint16_t>(d.name.size()));
  w.u16(0);
  w.bytes(d.name);
  const uint64_t central_offset = bytes.size();
  for (size_t i = 0; i < d.headers; ++i) {
    w.u32(kCentralHeaderSignature);
    w.u16(20);
    w.u16(10);
    for (int j = 0; j < 5; ++j) w.u32(0);  // flags, method, time, date, CRC, sizes
    w.u16(static_cast<uint16_t>(d.name.size()));
    for (int j = 0; j < 4; ++j) w.u16(0);  // extra, comment, disk, internal attributes
    w.u32(0);                               // external attributes
    w.u32(0);                               // local header offset
    w.bytes(d.name);
  }
  bytes.resize(bytes.size() + d.trailing);
  const uint64_t central_size = bytes.size() - central_offset + d.size_off;
  if (d.zip64) {
    const uint64_t record_offset = bytes.size();
    w.u32(kZip64EndRecordSignature);
    w.u64(kZip64EndRecordSize - 12);
    w.u16(45);
    w.u16(45);
    w.u32(0);
    w.u32(0);
    w.u64(d.count);
    w.u64(d.count);
    w.u64(central_size);
    w.u64(central_offset);
    w.u32(kZip64LocatorSignature);
    w.u32(0);
    w.u64(record_offset);
    w.u32(1);
  }
  const uint16_t count16 = d.zip64 ? kZip64Marker16 : static_cast<uint16_t>(d.count);
  w.u32(kEndRecordSignature);
  w.u32(0);
  w.u16(count16);
  w.u16(count16);
  w.u32(d.zip64 ? kZip64Marker32 : static_cast<uint32_t>(central_size));
  w.u32(d.zip64 ? kZip64Marker32 : static_cast<uint32_t>(central_offset));
  w.u16(0);
  return bytes;
}

struct DirectoryCase {
  std::string label;
  Directory directory;
  std::optional<size_t> entries;  // none: damaged, with the text below
  std::string_view error = {};
};

void expect_read_as(const DirectoryCase& c) {
  SCOPED_TRACE(c.label);
  auto archive = open_bytes(crafted_archive(c.directory));
  if (!c.entries) {
    ASSERT_FALSE(archive.has_value()) << archive->size() << " entries read";
    EXPECT_EQ(archive.error().kind(), ErrorKind::Zip);
    EXPECT_EQ(archive.error().detail(), c.error);
    return;
  }
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  EXPECT_EQ(archive->size(), *c.entries);
  EXPECT_EQ(archive->entry(archive->size() - 1).name, c.directory.name);
}

constexpr std::string_view kCountDisagrees = "el número de entradas no coincide con el directorio central";
constexpr std::string_view kSizeDisagrees = "el tamaño del directorio central no coincide con sus cabeceras";

// Without ZIP64 records the directory's size decides how many headers there are; the
// 16-bit count must agree modulo 65,536 or be 0xFFFF, and any other disagreement is
// damage, never a shorter archive.
TEST(ZipReader, A16BitCountIsCheckedAgainstTheDirectoryNotTrusted) {
  const DirectoryCase cases[] = {
      {"exact", {.headers = 3, .count = 3}, 3},
      {"wrapped", {.headers = 65'539, .count = 3}, 65'539},
      {"marker past 65,535", {.headers = 65'539, .count = 0xffff}, 65'539},
      {"marker", {.headers = 3, .count = 0xffff}, 3},
      {"wrapped to 0", {.headers = 65'536, .count = 0}, 65'536},
      {"lower", {.headers = 3, .count = 2}, std::nullopt, kCountDisagrees},
      {"higher", {.headers = 3, .count = 4, .name = std::string(40, 'n')}, std::nullopt,
       kCountDisagrees},
      {"higher than headers fit", {.headers = 3, .count = 4}, std::nullopt,
       "el número de entradas no cabe en el directorio central"},
      {"wrapped, lower", {.headers = 65'539, .count = 2}, std::nullopt, kCountDisagrees},
  };
  for (const DirectoryCase& c : cases) expect_read_as(c);
}

// The disk fields of the end records, one at a time: any that names another disk, puts
// only some entries on this one or counts several disks makes the file one disk of a split
// set. With ZIP64 records their fields count, and the end record's may hold the marker.
TEST(ZipReader, EndRecordsThatNameOtherDisksMakeASplitSet) {
  struct Case {
    std::string label;
    bool zip64;
    size_t from_end = 0;  // where the field starts, counted back from the end of the file
    size_t width = 0;     // 0: nothing changed
    uint64_t value = 0;
    bool split;
  };
  // The end record is the last 22 bytes; before it the 20-byte locator and the 56-byte
  // ZIP64 record.
  const Case cases[] = {
      {"one disk", false, 0, 0, 0, false},
      {"this disk", false, 18, 2, 4, true},
      {"directory's disk", false, 16, 2, 4, true},
      {"entries on this disk", false, 14, 2, 1, true},
      {"ZIP64, one disk", true, 0, 0, 0, false},
      {"ZIP64, markers in the end record", true, 18, 4, 0xffffffff, false},
      {"ZIP64, no disk count", true, 26, 4, 0, false},
      {"ZIP64, locator's disk", true, 38, 4, 4, true},
      {"ZIP64, five disks", true, 26, 4, 5, true},
      {"ZIP64, this disk", true, 82, 4, 4, true},
      {"ZIP64, directory's disk", true, 78, 4, 4, true},
      {"ZIP64, entries on this disk", true, 74, 8, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = crafted_archive({.headers = 2, .count = 2, .zip64 = c.zip64});
    for (size_t i = 0; i < c.width; ++i) {
      bytes[bytes.size() - c.from_end + i] = static_cast<uint8_t>(c.value >> (8 * i));
    }
    const auto split = spans_disks(MemorySource(bytes));
    ASSERT_TRUE(split.has_value()) << error_message(split.error());
    EXPECT_EQ(*split, c.split);
  }
  EXPECT_EQ(spans_disks(MemorySource({1, 2, 3})).error().kind(), ErrorKind::Zip);
}

// Every directory is read to its stated end, with or without ZIP64 records: its headers
// must use up exactly its size, a ZIP64 count must equal them, and a size that leaves a
// header out (one beginning right where the directory should end) is damage too.
TEST(ZipReader, TheDirectoryMustEndWhereItsSizeSays) {
  const DirectoryCase cases[] = {
      {"ZIP64, exact", {.headers = 3, .count = 3, .zip64 = true}, 3},
      {"ZIP64, count lower than the headers", {.headers = 200, .count = 100, .zip64 = true},
       std::nullopt, kCountDisagrees},
      {"ZIP64, count higher than the headers",
       {.headers = 3, .count = 4, .zip64 = true, .name = std::string(40, 'n')}, std::nullopt,
       kCountDisagrees},
      {"ZIP64, size one header short, count of the rest",
       {.headers = 3, .count = 2, .zip64 = true, .size_off = -kHeaderBytes}, std::nullopt,
       kSizeDisagrees},
      {"ZIP64, size one header short, count of all",
       {.headers = 3, .count = 3, .zip64 = true, .size_off = -kHeaderBytes}, std::nullopt,
       "el número de entradas no cabe en el directorio central"},
      {"marker, size one header short", {.headers = 3, .count = 0xffff, .size_off = -kHeaderBytes},
       std::nullopt, kSizeDisagrees},
      {"size one header short, count of the rest", {.headers = 3, .count = 2, .size_off = -kHeaderBytes},
       std::nullopt, kSizeDisagrees},
      {"ZIP64, bytes left over", {.headers = 3, .count = 3, .zip64 = true, .trailing = 20},
       std::nullopt, "directorio central incompleto"},
      {"ZIP64, a header's worth left over", {.headers = 3, .count = 3, .zip64 = true,
       .trailing = kHeaderBytes}, std::nullopt, "cabecera del directorio central dañada"},
      {"marker, bytes left over", {.headers = 3, .count = 0xffff, .trailing = 20}, std::nullopt,
       "directorio central incompleto"},
      {"size cutting the last header", {.headers = 3, .count = 0xffff, .size_off = -10},
       std::nullopt, "directorio central incompleto"},
  };
  for (const DirectoryCase& c : cases) expect_read_as(c);
}

TEST(ZipReader, NamesWithoutUtf8FlagAreReadAsUtf8OrCp437) {
  EXPECT_EQ(entry_name_text("a\xc3\xb1o", false), "año");             // valid UTF-8
  EXPECT_EQ(entry_name_text("a\xa4o", false), "año");                  // CP437 0xA4 = ñ
  EXPECT_EQ(entry_name_text("a\xa4o", true), "a\xef\xbf\xbdo");        // flagged, invalid
}

}  // namespace
}  // namespace morvek::zip
