/*
 * Each test writes an archive into a temporary folder through ZipWriter and then checks it, either
 * by reading it back with ZipArchive or by reading the raw bytes at fixed header offsets. The
 * cases cover a round trip for every method with and without AES, the layout of an AES local
 * header, when the UTF-8 name flag is set, raw copies that keep their bytes, appending while
 * keeping the old comment, and ZIP64 end records once the entry count exceeds the 16-bit fields.
 */
#include "core/zip/archive_writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/zip/zip_format.h"
#include "core/zip/zip_test_support.h"
#include "tests/support/temp_folder.h"

namespace morvek::zip {
namespace {

using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::TempFolder;
using testing::read_entry;

// A view over the string's own bytes, not a copy, so the string must outlive the span; the header
// test keeps `bytes` alive for as long as it uses `data`.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Runs `body` on a writer over a truncated output, then calls finish() before close(), because the
// writer needs the output open until finish() is done. A failed ASSERT here returns only from this
// helper, so the calling test goes on and fails at its later checks.
void write_archive(const std::filesystem::path& path, const std::function<void(ZipWriter&)>& body) {
  auto out = platform::OutputFile::create(path, platform::CreateMode::Truncate, 0644, 0);
  ASSERT_TRUE(out.has_value());
  ZipWriter writer(*out);
  body(writer);
  ASSERT_TRUE(writer.finish().has_value());
  ASSERT_TRUE(out->close().has_value());
}

// Leaves the entry open: the next start_file, add_directory or finish() ends it and patches its
// sizes.
void add_file(ZipWriter& writer, std::string_view name, std::string_view content,
              const EntryOptions& options) {
  ASSERT_TRUE(writer.start_file(name, options).has_value());
  ASSERT_TRUE(writer.write(bytes_of(content)).has_value());
}

// `label` becomes the suffix of each instantiated test's name.
struct RoundTripCase {
  const char* label;
  uint16_t method;
  bool encrypted;
  size_t size;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  TempFolder temp;
  const auto path = temp / "a.zip";
  // Half repetitive, half random: both code paths of Deflate get exercised.
  const std::string content = std::string(c.size / 2, 'x') + random_bytes(c.size - c.size / 2);
  EntryOptions options;
  options.method = c.method;
  if (c.encrypted) options.password = "clave secreta";
  options.unix_mode = 0100644;
  write_archive(path, [&](ZipWriter& w) { add_file(w, "dir/file.bin", content, options); });

  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  ASSERT_EQ(archive->size(), 1u);
  const ZipEntry& e = archive->entry(0);
  EXPECT_EQ(e.name, "dir/file.bin");
  EXPECT_EQ(e.uncompressed_size, content.size());
  EXPECT_EQ(e.compression, c.method);
  EXPECT_EQ(e.encrypted(), c.encrypted);
  // An AES entry records the AES method in its header and keeps the real method in `compression`,
  // which the check above compares with the case's method.
  EXPECT_EQ(e.method, c.encrypted ? kMethodAes : c.method);
  // The upper 16 bits of the external attributes carry the Unix type and permission bits.
  EXPECT_EQ(e.external_attributes >> 16, 0100644u);
  // No data descriptors: sizes and CRC are patched into the local header.
  EXPECT_EQ(e.flags & kFlagDataDescriptor, 0);
  auto read = read_entry(*archive, 0, c.encrypted ? std::optional<std::string_view>("clave secreta")
                                                  : std::nullopt);
  ASSERT_TRUE(read.has_value()) << error_message(read.error());
  EXPECT_EQ(*read, content);
}

// The lambda names each case after its label, giving names such as
// Entries/RoundTrip.AesDeflate/...
INSTANTIATE_TEST_SUITE_P(
    Entries, RoundTrip,
    ::testing::Values(RoundTripCase{"StoredEmpty", kMethodStored, false, 0},
                      RoundTripCase{"DeflateEmpty", kMethodDeflate, false, 0},
                      RoundTripCase{"Stored", kMethodStored, false, 100'000},
                      RoundTripCase{"Deflate", kMethodDeflate, false, 300'000},
                      RoundTripCase{"AesStoredEmpty", kMethodStored, true, 0},
                      RoundTripCase{"AesStored", kMethodStored, true, 70'001},
                      RoundTripCase{"AesDeflate", kMethodDeflate, true, 300'000}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ZipWriter, LocalHeaderCarriesZip64SizesAndAesField) {
  TempFolder temp;
  const auto path = temp / "a.zip";
  EntryOptions options;
  options.password = "pw";
  write_archive(path, [&](ZipWriter& w) { add_file(w, "f", "hello hello hello", options); });
  const std::string bytes = read_file(path);
  const auto data = bytes_of(bytes);
  // These offsets follow the local header's fixed layout: method at 8, CRC at 14, compressed size
  // at 18, uncompressed size at 22, extra length at 28.
  ASSERT_EQ(load_u32(data, 0), kLocalHeaderSignature);
  EXPECT_EQ(load_u16(data, 8), kMethodAes);
  EXPECT_EQ(load_u32(data, 14), 0u);  // AE-2: no CRC
  // Both 32-bit size fields hold the ZIP64 marker because the default large_file option puts the
  // real sizes in the ZIP64 block.
  EXPECT_EQ(load_u32(data, 18), kZip64Marker32);
  EXPECT_EQ(load_u32(data, 22), kZip64Marker32);
  const size_t extra_length = load_u16(data, 28);
  // The extra field starts after the fixed header and the one-byte name "f".
  const auto extra = data.subspan(kLocalHeaderSize + 1, extra_length);
  auto zip64 = find_extra_block(extra, kExtraZip64);
  ASSERT_TRUE(zip64.has_value());
  // "hello hello hello" is 5 + 1 + 5 + 1 + 5 = 17 bytes.
  EXPECT_EQ(load_u64(zip64->data, 0), 17u);  // uncompressed
  // Compressed: salt 16 + verifier 2 + Deflate data + code 10.
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value());
  // The compressed size is compared with the value the reader reports, since the length of the
  // Deflate output is not fixed here.
  EXPECT_EQ(load_u64(zip64->data, 8), archive->entry(0).compressed_size);
  auto aes = find_extra_block(extra, kExtraAes);
  ASSERT_TRUE(aes.has_value());
  ASSERT_EQ(aes->data.size(), kAesExtraDataSize);
  // In the AES block, the version is at 0, the strength byte is at 4 and the real method is at 5.
  EXPECT_EQ(load_u16(aes->data, 0), 2);  // AE-2
  EXPECT_EQ(aes->data[4], 3);            // 256-bit
  EXPECT_EQ(load_u16(aes->data, 5), kMethodDeflate);
}

// A folder, an ASCII name and a non-ASCII name are written with the same options. Only the third
// should get bit 11, and the folder should get the DOS directory attribute.
TEST(ZipWriter, FlagsUtf8OnlyForNamesOutsideAscii) {
  TempFolder temp;
  const auto path = temp / "a.zip";
  write_archive(path, [&](ZipWriter& w) {
    EntryOptions options;
    ASSERT_TRUE(w.add_directory("carpeta/", options).has_value());
    add_file(w, "carpeta/plain.txt", "a", options);
    add_file(w, "carpeta/año ñandú.txt", "b", options);
  });
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(archive->size(), 3u);
  EXPECT_TRUE(archive->entry(0).is_dir());
  EXPECT_EQ(archive->entry(0).external_attributes & kDosDirectoryAttribute, kDosDirectoryAttribute);
  EXPECT_EQ(archive->entry(1).flags & kFlagUtf8, 0);
  EXPECT_EQ(archive->entry(2).flags & kFlagUtf8, kFlagUtf8);
  EXPECT_EQ(archive->entry(2).name, "carpeta/año ñandú.txt");
}

// A plain entry and an AES entry are copied after a new first entry, so the copies land at offsets
// different from their source. Each copy must then match its source byte for byte, from the local
// header to the end of its data.
TEST(ZipWriter, RawCopyKeepsStoredBytesAndEncryption) {
  TempFolder temp;
  EntryOptions plain;
  EntryOptions secret;
  secret.password = "pw";
  const std::string text(50'000, 'q');
  write_archive(temp / "part.zip", [&](ZipWriter& w) {
    add_file(w, "one.txt", text, plain);
    add_file(w, "two.txt", text + "2", secret);
  });
  auto part = ZipArchive::open_file(temp / "part.zip");
  ASSERT_TRUE(part.has_value());
  write_archive(temp / "out.zip", [&](ZipWriter& w) {
    add_file(w, "first.txt", "before", plain);
    ASSERT_TRUE(w.copy_all_raw(*part).has_value());
  });
  auto out = ZipArchive::open_file(temp / "out.zip");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const ZipEntry& from = part->entry(i);
    const ZipEntry& to = out->entry(i + 1);
    EXPECT_EQ(to.name, from.name);
    EXPECT_EQ(to.method, from.method);
    EXPECT_EQ(to.crc32, from.crc32);
    EXPECT_EQ(to.compressed_size, from.compressed_size);
    auto from_span = part->locate(i);
    auto to_span = out->locate(i + 1);
    ASSERT_TRUE(from_span && to_span);
    const std::string from_bytes = read_file(temp / "part.zip");
    const std::string to_bytes = read_file(temp / "out.zip");
    EXPECT_EQ(to_bytes.substr(to_span->header_offset, to_span->end - to_span->header_offset),
              from_bytes.substr(from_span->header_offset, from_span->end - from_span->header_offset));
  }
  // value_or("?") turns a failed read into a plain mismatch instead of an exception.
  EXPECT_EQ(read_entry(*out, 1).value_or("?"), text);
  EXPECT_EQ(read_entry(*out, 2, "pw").value_or("?"), text + "2");
}

// An archive written without a comment is given one by hand and then appended to. The new entry
// must follow the old one, and the comment must still be there after finish().
TEST(ZipWriter, AppendKeepsEntriesAndComment) {
  TempFolder temp;
  const auto path = temp / "a.zip";
  EntryOptions options;
  write_archive(path, [&](ZipWriter& w) { add_file(w, "old.txt", "old", options); });
  // Give the archive a comment by hand: the writer keeps what it finds.
  {
    std::string bytes = read_file(path);
    // With an empty comment the last two bytes of the end record are the comment length. Setting
    // the low byte to 5 and appending five bytes gives the comment "hola!".
    bytes[bytes.size() - 2] = 5;
    bytes += "hola!";
    morvek::testing::write_file(path, bytes);
  }
  {
    auto archive = ZipArchive::open_file(path);
    ASSERT_TRUE(archive.has_value());
    auto out = platform::OutputFile::open_existing(path, 0);
    ASSERT_TRUE(out.has_value());
    auto writer = ZipWriter::append(*out, *archive);
    ASSERT_TRUE(writer.has_value());
    add_file(*writer, "new.txt", "new", options);
    ASSERT_TRUE(writer->finish().has_value());
    ASSERT_TRUE(out->close().has_value());
  }
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  ASSERT_EQ(archive->size(), 2u);
  EXPECT_EQ(read_entry(*archive, 0).value_or("?"), "old");
  EXPECT_EQ(read_entry(*archive, 1).value_or("?"), "new");
  EXPECT_EQ(std::string(archive->comment().begin(), archive->comment().end()), "hola!");
}

// 65'537 entries cannot fit in the end record's 16-bit count fields, so the count at offset 10
// must hold the marker and a ZIP64 locator must sit just before the end record.
TEST(ZipWriter, ManyEntriesGetZip64EndRecords) {
  TempFolder temp;
  const auto path = temp / "many.zip";
  constexpr size_t kCount = 65'537;
  write_archive(path, [&](ZipWriter& w) {
    EntryOptions options;
    options.large_file = false;
    for (size_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(w.add_directory("d" + std::to_string(i) + "/", options).has_value());
    }
  });
  const std::string bytes = read_file(path);
  const auto data = bytes_of(bytes);
  const size_t end = bytes.size() - kEndRecordSize;
  EXPECT_EQ(load_u16(data, end + 10), kZip64Marker16);
  EXPECT_EQ(load_u32(data, end - kZip64LocatorSize), kZip64LocatorSignature);
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  ASSERT_EQ(archive->size(), kCount);
  // Names run from d0/ to d65536/, so the last index is kCount - 1.
  EXPECT_EQ(archive->entry(kCount - 1).name, "d65536/");
}

}  // namespace
}  // namespace morvek::zip
