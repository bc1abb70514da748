/*
 * Tests 7z extraction and listing against archives made by the project's own writer: file and
 * folder output, unsafe names, single-entry and test modes, progress counts, cancelling, and
 * passwords with visible or hidden names. Damage tests truncate and flip archive bytes and
 * hand-build headers with huge counts, checking only the kind of error that comes back.
 * write_archive builds every fixture; text makes deterministic content of a given length; into
 * prepares a destination the way the extraction driver would.
 */
#include "core/sevenzip/sevenzip_extract.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/codec/crc32.h"
#include "core/sevenzip/sevenzip_archive_writer.h"
#include "core/sevenzip/sevenzip_format.h"
#include "core/sevenzip/sevenzip_test_support.h"
#include "platform/system_info.h"
#include "tests/support/temp_folder.h"

namespace morvek::sevenzip {
namespace {

namespace fs = std::filesystem;
using morvek::testing::read_file;
using morvek::testing::TempFolder;
using testing::Recorder;

// One entry of a fixture archive: a folder when `content` is absent.
struct Item {
  std::string name;
  std::optional<std::string> content;
};

struct Options {
  // An empty password means no AES coder and no header encryption.
  std::string password;
  bool hide_names = false;
  bool solid = true;
};

// Writes `items` with our writer: files with data in one solid block (or one folder each),
// LZMA2 at a small dictionary, AES in front with a password.
void write_archive(const fs::path& path, const std::vector<Item>& items, const Options& options = {}) {
  auto file = platform::OutputFile::create(path, platform::CreateMode::Truncate);
  ASSERT_TRUE(file.has_value());
  auto writer = SevenZipArchiveWriter::create(std::move(*file));
  ASSERT_TRUE(writer.has_value());
  MethodList methods;
  // The AES coder goes first in the method list, in front of LZMA2.
  if (!options.password.empty()) methods.push_back(*make_aes_coder(options.password));
  CoderSpec lzma2;
  lzma2.kind = CoderSpec::Kind::Lzma2;
  lzma2.lzma.dict_size = 1 << 20;
  lzma2.lzma.fast_mode = true;
  lzma2.lzma.match_finder = codec::LzmaMatchFinder::HashChain4;
  methods.push_back(lzma2);
  writer->set_methods(methods);
  writer->set_header_encryption(options.hide_names);
  std::vector<EntryDescription> block_entries;
  // unique_ptr keeps each MemoryReader at a fixed address while the vector grows, so the solid
  // encoder can hold raw pointers to them.
  std::vector<std::unique_ptr<codec::MemoryReader>> readers;
  for (const Item& item : items) {
    EntryDescription entry;
    entry.name = item.name;
    entry.is_dir = !item.content;
    entry.mtime = platform::file_time_from_unix(1'700'000'000);
    // Folders and empty files carry no data and go through add_empty in both solid and non-solid
    // mode.
    if (!item.content || item.content->empty()) {
      writer->add_empty(entry);
      continue;
    }
    entry.has_data = true;
    // In solid mode readers and block_entries grow together for data items only, so index i in one
    // matches index i in the other.
    readers.push_back(std::make_unique<codec::MemoryReader>(codec::as_bytes(*item.content)));
    if (options.solid) {
      block_entries.push_back(entry);
    } else {
      ASSERT_TRUE(writer->add_with_data(entry, *readers.back()));
    }
  }
  if (options.solid && !block_entries.empty()) {
    size_t next = 0;
    // The callback hands out one entry per call and returns nullopt once every block entry is
    // given, which ends the block.
    auto block = encode_solid_block(
        methods, [&]() -> std::expected<std::optional<BlockInput>, SevenZipError> {
          if (next == block_entries.size()) return std::nullopt;
          const size_t i = next++;
          return BlockInput{block_entries[i], readers[i].get()};
        });
    ASSERT_TRUE(block.has_value());
    ASSERT_TRUE(writer->append_block(*block));
  }
  ASSERT_TRUE(writer->finish());
}

std::string text(size_t size, char seed = 'a') {
  std::string out;
  // Each piece is one of 7 letters from seed, then its index; resize then cuts the text to exactly
  // `size` bytes.
  for (size_t i = 0; out.size() < size; ++i) out += std::string(1, static_cast<char>(seed + i % 7)) + std::to_string(i);
  out.resize(size);
  return out;
}

// The driver creates the destination before the branch runs.
ExtractMode into(const fs::path& destination) {
  // Creates the destination because extract_7z expects the driver to have done so already.
  fs::create_directories(destination);
  return ExtractMode::extract(destination);
}


TEST(Extract7z, WritesFilesAndFoldersWithTimes) {
  TempFolder tmp;
  // "docs/./b.txt" is written as docs/b.txt, and "vacío.txt" goes through add_empty as a
  // zero-length file.
  write_archive(tmp / "a.7z", {{"docs", {}}, {"docs/a.txt", "alfa"}, {"docs/./b.txt", text(5000)},
                               {"vacío.txt", ""}});
  auto stats = extract_7z(tmp / "a.7z", into(tmp / "out"), "", {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(read_file(tmp / "out" / "docs" / "a.txt"), "alfa");
  EXPECT_EQ(read_file(tmp / "out" / "docs" / "b.txt"), text(5000));
  EXPECT_EQ(read_file(tmp / "out" / "vacío.txt"), "");
  // Three files (a.txt, b.txt, vacío.txt) and one folder; bytes_out is 4 + 5000 + 0 = 5004.
  EXPECT_EQ(stats->files, 3u);
  EXPECT_EQ(stats->dirs, 1u);
  EXPECT_EQ(stats->bytes_out, 5004u);
  EXPECT_EQ(stats->bytes_in, fs::file_size(tmp / "a.7z"));
  EXPECT_EQ(stats->output, tmp / "out");
  // The fixture's mtime must survive to the extracted file at one-second precision.
  const auto written = fs::last_write_time(tmp / "out" / "docs" / "a.txt");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(written).time_since_epoch()).count(),
            1'700'000'000);
}

TEST(Extract7z, UnsafeNamesStopTheRun) {
  // Every name is checked after first.txt is written, so the run stops on it with an UnsafeEntry
  // that quotes the name as stored.
  for (const char* name : {"../file", "C:\\file", "./", "/abs", "a/../../x"}) {
    TempFolder tmp;
    write_archive(tmp / "a.7z", {{"first.txt", "1"}, {name, "x"}});
    auto stats = extract_7z(tmp / "a.7z", into(tmp / "out"), "", {});
    ASSERT_FALSE(stats.has_value()) << name;
    EXPECT_EQ(stats.error(), ArchiveError::unsafe_entry(name));
    EXPECT_EQ(read_file(tmp / "out" / "first.txt"), "1");  // entries before it stay
    // Nothing may land outside the destination.
    EXPECT_FALSE(fs::exists(tmp / "file"));
  }
}

TEST(Extract7z, OneEntryDecodesTheBlockButWritesOnlyThatEntry) {
  TempFolder tmp;
  write_archive(tmp / "a.7z", {{"a.txt", text(3000)}, {"b.txt", text(3000, 'b')},
                               {"c.txt", text(3000, 'c')}});
  Recorder recorder;
  // Only c.txt is wanted; a.txt and b.txt are decoded from the same solid block and skipped.
  auto stats = extract_7z(tmp / "a.7z", ExtractMode::one_entry("c.txt", tmp / "t" / "sale.txt"), "",
                          recorder.fn());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 1u);
  EXPECT_EQ(read_file(tmp / "t" / "sale.txt"), text(3000, 'c'));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "t"), fs::directory_iterator()), 1);
  // done is still 0 before c.txt because skipped entries add nothing. Its 3000 bytes take fewer
  // than 16 reads, so no report comes from inside it.
  ASSERT_EQ(recorder.calls.size(), 2u);  // before c.txt, and the last call
  EXPECT_EQ(recorder.calls[0].name, "c.txt");
  EXPECT_EQ(recorder.calls[0].done, 0u);
  EXPECT_EQ(recorder.calls[0].total, 9000u);
}

TEST(Extract7z, TestModeWritesNothingAndReportsTheArchive) {
  TempFolder tmp;
  write_archive(tmp / "a.7z", {{"d", {}}, {"d/a.txt", "alfa"}});
  // Test mode decodes and counts entries, but output names the archive itself.
  auto stats = extract_7z(tmp / "a.7z", ExtractMode::test(), "", {});
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 1u);
  EXPECT_EQ(stats->dirs, 1u);
  EXPECT_EQ(stats->output, tmp / "a.7z");
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST(Extract7z, ZeroSizeEntriesHaveTotalOne) {
  TempFolder tmp;
  // Every entry size is 0, so total is max(0, 1) = 1 and the last report is (1, 1, "").
  write_archive(tmp / "a.7z", {{"d", {}}, {"d/vacío", ""}});
  Recorder recorder;
  auto stats = extract_7z(tmp / "a.7z", into(tmp / "out"), "", recorder.fn());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files, 1u);
  ASSERT_FALSE(recorder.calls.empty());
  EXPECT_EQ(recorder.calls.back().done, 1u);
  EXPECT_EQ(recorder.calls.back().total, 1u);
  EXPECT_EQ(recorder.calls.back().name, "");
}

// Progress inside an entry every 16 reads of 64 KiB; a no deletes the partial file.
TEST(Extract7z, CancelInsideAnEntryDeletesItsFile) {
  TempFolder tmp;
  // 5 << 20 bytes is 80 reads of 64 KiB.
  write_archive(tmp / "a.7z", {{"small.txt", "s"}, {"big.txt", text(5 << 20)}});
  Recorder probe;
  ASSERT_TRUE(extract_7z(tmp / "a.7z", into(tmp / "p"), "", probe.fn()));
  // Eight calls: before small.txt, before big.txt, after reads 16, 32, 48, 64 and 80, and the
  // final call.
  ASSERT_EQ(probe.calls.size(), 8u);  // small, big, after every 16th of 80 reads, the end
  EXPECT_EQ(probe.calls[2].done, 1u + 16 * 65536);
  Recorder recorder;
  // Counted from 0 or from 1, the refused call is one of the reports inside big.txt, so its
  // partial file must be deleted.
  recorder.stop_at = 3;
  auto stats = extract_7z(tmp / "a.7z", into(tmp / "out"), "", recorder.fn());
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error(), ArchiveError::cancelled());
  EXPECT_TRUE(fs::exists(tmp / "out" / "small.txt"));
  EXPECT_FALSE(fs::exists(tmp / "out" / "big.txt"));
}

TEST(Extract7zPassword, HiddenNames) {
  TempFolder tmp;
  // Options {"clave", true}: the password, hidden names and the default solid block.
  write_archive(tmp / "a.7z", {{"a.txt", "alfa"}}, {"clave", true});
  EXPECT_EQ(extract_7z(tmp / "a.7z", into(tmp / "o1"), "", {}).error(),
            ArchiveError::password_required());
  // With hidden names a wrong password already fails at open, before any entry is written.
  EXPECT_EQ(extract_7z(tmp / "a.7z", into(tmp / "o2"), "otra", {}).error(),
            ArchiveError::wrong_password());
  EXPECT_FALSE(fs::exists(tmp / "o1" / "a.txt"));
  EXPECT_TRUE(extract_7z(tmp / "a.7z", into(tmp / "o3"), "clave", {}).has_value());
  EXPECT_EQ(read_file(tmp / "o3" / "a.txt"), "alfa");

  // An empty or wrong password lists nothing and flags both needs_password and names_hidden.
  for (const char* password : {"", "otra"}) {
    auto listing = list_7z(tmp / "a.7z", password);
    ASSERT_TRUE(listing.has_value());
    EXPECT_TRUE(listing->entries.empty());
    EXPECT_TRUE(listing->needs_password);
    EXPECT_TRUE(listing->names_hidden);
  }
  auto listing = list_7z(tmp / "a.7z", "clave");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_FALSE(listing->needs_password);
  EXPECT_FALSE(listing->names_hidden);
}

TEST(Extract7zPassword, EncryptedContentWithVisibleNames) {
  TempFolder tmp;
  // Non-solid: each file gets its own encrypted folder, and the names stay readable.
  write_archive(tmp / "a.7z", {{"d", {}}, {"d/a.txt", text(20000)}, {"d/b.txt", "beta"}},
                {"clave", false, false});
  EXPECT_EQ(extract_7z(tmp / "a.7z", into(tmp / "o1"), "", {}).error(),
            ArchiveError::password_required());
  // The header opens with a wrong password, so the failure comes from decrypting data and is
  // mapped to WrongPassword.
  EXPECT_EQ(extract_7z(tmp / "a.7z", into(tmp / "o2"), "otra", {}).error(),
            ArchiveError::wrong_password());
  EXPECT_FALSE(fs::exists(tmp / "o2" / "d" / "a.txt"));  // the failed entry is deleted
  ASSERT_TRUE(extract_7z(tmp / "a.7z", into(tmp / "o3"), "clave", {}));
  EXPECT_EQ(read_file(tmp / "o3" / "d" / "a.txt"), text(20000));

  auto without = list_7z(tmp / "a.7z", "");
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->needs_password);
  EXPECT_FALSE(without->names_hidden);
  ASSERT_EQ(without->entries.size(), 3u);
  // Entry 0 is the folder d, so only files are marked encrypted.
  for (const auto& entry : without->entries) EXPECT_EQ(entry.encrypted, !entry.is_dir) << entry.name;
  EXPECT_EQ(without->entries[1].modified, platform::file_time_from_unix(1'700'000'000));
  // The listing does not check the password, so any non-empty one clears needs_password.
  auto with_any = list_7z(tmp / "a.7z", "cualquiera");
  ASSERT_TRUE(with_any.has_value());
  EXPECT_FALSE(with_any->needs_password);
}

// Flip bytes of a data block: without a password the damage is Io or SevenZip; with one,
// a wrong key and damage look alike and give WrongPassword.
// Folders are decoded ahead on threads when there are processors for it, else as the
// walk reads them: damage must look the same both ways.
TEST(Extract7zDamage, CorruptBlockWithoutPasswordIsNeverWrongPassword) {
  for (unsigned processors : {1u, 8u}) {
    // One processor and eight processors give one and eight decoder threads, so both decode paths
    // meet the same damage.
    platform::set_processor_count_for_testing(processors);
    TempFolder tmp;
    write_archive(tmp / "a.7z", {{"a.txt", text(40000)}, {"b.txt", "beta"}}, {"", false, false});
    std::string bytes = read_file(tmp / "a.7z");
    // Flips a bit pattern in a byte the test's own comment places inside a data block.
    bytes[100] = static_cast<char>(bytes[100] ^ 0x55);
    morvek::testing::write_file(tmp / "b.7z", bytes);
    auto stats = extract_7z(tmp / "b.7z", into(tmp / "out"), "", {});
    ASSERT_FALSE(stats.has_value());
    EXPECT_TRUE(stats.error().kind() == ErrorKind::Io || stats.error().kind() == ErrorKind::SevenZip)
        << error_message(stats.error());
    EXPECT_FALSE(fs::exists(tmp / "out" / "a.txt"));
    EXPECT_FALSE(fs::exists(tmp / "out" / "b.txt"));
  }
  // Resets the processor override so later tests see the real count.
  platform::set_processor_count_for_testing(std::nullopt);
}

// Truncated at every offset and flipped at every byte: an error of the 7z or I/O kind (a
// flip of a byte nothing checks may pass), never a crash.
TEST(Extract7zDamage, TruncatedAndFlippedArchives) {
  TempFolder tmp;
  for (const bool hide : {false, true}) {
    // hide=false runs without a password and without encryption; hide=true encrypts data and names
    // in one solid block.
    write_archive(tmp / "a.7z", {{"d", {}}, {"d/a.txt", text(3000)}, {"b.txt", "beta"}},
                  {hide ? "clave" : "", hide, true});
    const std::string good = read_file(tmp / "a.7z");
    const std::string password = hide ? "clave" : "";
    auto acceptable = [](const ArchiveError& e) {
      return e.kind() == ErrorKind::SevenZip || e.kind() == ErrorKind::Io ||
             e.kind() == ErrorKind::WrongPassword;
    };
    // Each try with a password derives a key (slow on purpose): fewer tries there.
    const size_t stride = hide ? 13 : 1;
    // Every cut, even 0, must fail. A listing may still succeed when the header is intact, so only
    // its errors are checked.
    for (size_t cut = 0; cut < good.size(); cut += 3 * stride) {
      morvek::testing::write_file(tmp / "t.7z", good.substr(0, cut));
      auto stats = extract_7z(tmp / "t.7z", ExtractMode::test(), password, {});
      ASSERT_FALSE(stats.has_value()) << cut;
      EXPECT_TRUE(acceptable(stats.error())) << cut << ": " << error_message(stats.error());
      auto listing = list_7z(tmp / "t.7z", password);
      if (!listing) {
        EXPECT_TRUE(acceptable(listing.error())) << cut;
      }
    }
    // A flip may pass when nothing checks that byte; only failures are judged.
    for (size_t at = 0; at < good.size(); at += stride) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ 0xA5);
      morvek::testing::write_file(tmp / "f.7z", bad);
      auto stats = extract_7z(tmp / "f.7z", ExtractMode::test(), password, {});
      if (!stats) {
        EXPECT_TRUE(acceptable(stats.error())) << at << ": " << error_message(stats.error());
        // Without a password no path in extract_7z produces WrongPassword from damage.
        if (!hide) {
          EXPECT_NE(stats.error().kind(), ErrorKind::WrongPassword) << at;
        }
      }
    }
  }
}

// Hand-made headers that ask for too much: refused before anything large is allocated.
std::string archive_with_header(const std::vector<uint8_t>& header) {
  // The start header records the size and CRC of the bytes after it, so the reader gets past its
  // checks and must refuse the counts themselves.
  StartHeader start;
  start.next_header_size = header.size();
  start.next_header_crc = codec::crc32_update(0, header);
  const auto signature = build_signature_header(start);
  return std::string(signature.begin(), signature.end()) + std::string(header.begin(), header.end());
}

TEST(Extract7zDamage, HostileCountsAndWorkFactor) {
  TempFolder tmp;
  const std::vector<std::vector<uint8_t>> headers = {
      // 2^40 files and nothing after the count.
      {kHeader, kFilesInfo, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, kEnd},
      // 2^40 pack streams.
      {kHeader, kMainStreamsInfo, kPackInfo, 0x00, 0xF8, 0, 0, 0, 0, 1, 0, 0, kEnd},
      // A folder of 2^30 coders.
      {kHeader, kMainStreamsInfo, kUnpackInfo, kFolder, 1, 0, 0xE0, 0, 0, 0, 0x40, kEnd},
      // An encoded header whose folder unpacks to 2^50 bytes.
      {kEncodedHeader, kPackInfo, 0, 1, kSize, 1, kEnd, kUnpackInfo, kFolder, 1, 0, 1, 0x01, 0x00,
       kCodersUnpackSize, 0xFE, 0, 0, 0, 0, 0, 0, 4, kEnd, kEnd},
      // An encrypted header whose AES coder asks for 2^40 rounds.
      {kEncodedHeader, kPackInfo, 0, 1, kSize, 16, kEnd, kUnpackInfo, kFolder, 1, 0, 1, 0x24,
       0x06, 0xF1, 0x07, 0x01, 1, 40, kCodersUnpackSize, 16, kEnd, kEnd},
  };
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string bytes = archive_with_header(headers[i]);
    // The 16 filler bytes follow the 32-byte signature header and serve as the packed stream these
    // encoded headers point at.
    if (i >= 3) bytes.insert(32, std::string(16, 'x'));  // the "packed" header
    if (i >= 3) {
      // The header moved by 16 bytes: rebuild the start header for it.
      StartHeader start;
      // The header now starts 16 bytes after the signature header, so its offset and CRC are
      // written again.
      start.next_header_offset = 16;
      start.next_header_size = headers[i].size();
      start.next_header_crc = codec::crc32_update(0, headers[i]);
      const auto signature = build_signature_header(start);
      bytes.replace(0, 32, std::string(signature.begin(), signature.end()));
    }
    morvek::testing::write_file(tmp / "h.7z", bytes);
    // A password is passed so the AES case gets as far as its rounds; a refusal may then show as
    // WrongPassword.
    auto stats = extract_7z(tmp / "h.7z", ExtractMode::test(), "clave", {});
    ASSERT_FALSE(stats.has_value()) << i;
    EXPECT_TRUE(stats.error().kind() == ErrorKind::SevenZip ||
                stats.error().kind() == ErrorKind::WrongPassword)
        << i << ": " << error_message(stats.error());
  }
}

TEST(List7z, MissingFileIsIoNamingIt) {
  TempFolder tmp;
  const fs::path missing = tmp / "no.7z";
  // A missing file fails at open, and from_7z_open_error adds the path to the message.
  auto listing = list_7z(missing, "");
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(listing.error().detail(),
            "IO error for operation on " + missing.string() + ": No such file or directory (os error 2)");
  auto extracted = extract_7z(missing, ExtractMode::test(), "", {});
  ASSERT_FALSE(extracted.has_value());
  // Extract and list go through the same open mapping, so their errors are equal.
  EXPECT_EQ(extracted.error(), listing.error());
}

}  // namespace
}  // namespace morvek::sevenzip
