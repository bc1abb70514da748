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

// An archive of `headers` empty stored entries, all named "x" and sharing one local header,
// with no ZIP64 records: the end record's count holds `stored`.
std::vector<uint8_t> directory_of(size_t headers, uint16_t stored) {
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  w.u32(kLocalHeaderSignature);
  w.u16(10);
  for (int i = 0; i < 5; ++i) w.u32(0);  // flags, method, time, date, CRC, sizes
  w.u16(1);
  w.u16(0);
  w.bytes(std::string_view("x"));
  const auto central_offset = static_cast<uint32_t>(bytes.size());
  for (size_t i = 0; i < headers; ++i) {
    w.u32(kCentralHeaderSignature);
    w.u16(20);
    w.u16(10);
    for (int j = 0; j < 5; ++j) w.u32(0);  // flags, method, time, date, CRC, sizes
    w.u16(1);                               // name length
    for (int j = 0; j < 4; ++j) w.u16(0);  // extra, comment, disk, internal attributes
    w.u32(0);                               // external attributes
    w.u32(0);                               // local header offset
    w.bytes(std::string_view("x"));
  }
  const auto central_size = static_cast<uint32_t>(bytes.size() - central_offset);
  w.u32(kEndRecordSignature);
  w.u32(0);
  w.u16(stored);
  w.u16(stored);
  w.u32(central_size);
  w.u32(central_offset);
  w.u16(0);
  return bytes;
}

// Without ZIP64 records the directory's size decides how many headers there are; the
// 16-bit count must agree modulo 65,536 or be 0xFFFF, and any other disagreement is
// damage, never a shorter archive.
TEST(ZipReader, A16BitCountIsCheckedAgainstTheDirectoryNotTrusted) {
  struct Case {
    size_t headers;
    uint16_t stored;
    std::optional<size_t> expected;  // none: a Zip error
  };
  for (const Case& c : {Case{3, 3, 3}, Case{65'539, 3, 65'539}, Case{65'539, 0xffff, 65'539},
                        Case{3, 0xffff, 3}, Case{3, 2, std::nullopt}, Case{3, 4, std::nullopt},
                        Case{65'539, 2, std::nullopt}, Case{65'536, 0, 65'536}}) {
    SCOPED_TRACE(std::to_string(c.headers) + " headers, count " + std::to_string(c.stored));
    auto archive = open_bytes(directory_of(c.headers, c.stored));
    if (!c.expected) {
      ASSERT_FALSE(archive.has_value());
      EXPECT_EQ(archive.error().kind(), ErrorKind::Zip);
      continue;
    }
    ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
    EXPECT_EQ(archive->size(), *c.expected);
    EXPECT_EQ(archive->entry(archive->size() - 1).name, "x");
  }
}

TEST(ZipReader, NamesWithoutUtf8FlagAreReadAsUtf8OrCp437) {
  EXPECT_EQ(entry_name_text("a\xc3\xb1o", false), "año");             // valid UTF-8
  EXPECT_EQ(entry_name_text("a\xa4o", false), "año");                  // CP437 0xA4 = ñ
  EXPECT_EQ(entry_name_text("a\xa4o", true), "a\xef\xbf\xbdo");        // flagged, invalid
}

}  // namespace
}  // namespace morvek::zip
