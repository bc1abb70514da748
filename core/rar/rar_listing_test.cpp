/*
 * Tests list_rar on fixture archives copied into a temporary folder. A table of archives (RAR 3
 * and 5, solid, multi-volume, non-ASCII names, encrypted data or headers, links) is checked
 * against expected entries and needs_password. Separate tests cover encrypted headers without the
 * right password, a password containing a NUL, a missing volume, files that are not archives, and
 * a folder name that is not UTF-8. Only name, size, directory flag and encryption are compared, so
 * modification times are never checked.
 */
#include "core/rar/rar_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rar/rar_test_support.h"

namespace morvek {
namespace {

using testing::copy_rar_fixture;
using testing::TempFolder;

// The part of ArchiveEntryInfo the tests compare; the defaulted equality lets EXPECT_EQ compare
// whole vectors, order included.
struct Entry {
  std::string name;
  uint64_t size;
  bool is_dir;
  bool encrypted;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Keeps the listing's order, so every expectation also checks that entries come in archive order.
std::vector<Entry> entries_of(const ArchiveListing& listing) {
  std::vector<Entry> out;
  for (const auto& e : listing.entries) out.push_back({e.name, e.size, e.is_dir, e.encrypted});
  return out;
}

// Both subdirs fixtures must list in this same order, with files before their folders and "sub"
// last, since the listing does not sort.
const std::vector<Entry> kSubdirs = {
    {"sub/dir2/file2.txt", 6, false, false},
    {"sub/with space/long fn.txt", 8, false, false},
    {"sub/\xC3\xBC\xC8\xB5\xC4\xA9\xC3\xB6\xE1\xB8\x8B\xC3\xA8/file.txt", 5, false, false},
    {"sub/dir1/file1.txt", 6, false, false},
    {"sub/dir2", 0, true, false},
    {"sub/with space", 0, true, false},
    {"sub/empty", 0, true, false},
    {"sub/\xC3\xBC\xC8\xB5\xC4\xA9\xC3\xB6\xE1\xB8\x8B\xC3\xA8", 0, true, false},
    {"sub/dir1", 0, true, false},
    {"sub", 0, true, false},
};
// These two names appear in unicode.rar and unicode2.rar in opposite orders, checking that each
// archive's own order is kept.
const std::string kCyrillic = "\xD1\x83\xD0\xB8\xD0\xB8\xD0\xBE\xD0\xBE\xD1\x82\xD0\xB8\xD0\xB2\xD0\xBB.txt";
const std::string kMath = "\xF0\x9D\x90\x80\xF0\x9D\x90\x81\xF0\x9D\x90\x81\xF0\x9D\x90\x82.txt";

TEST(ListRar, ListsEveryKindOfArchive) {
  struct Case {
    std::string fixture;
    std::string password;
    std::vector<Entry> entries;
    bool needs_password;
  };
  const std::vector<Entry> two_tests = {{"stest1.txt", 2048, false, false},
                                        {"stest2.txt", 2048, false, false}};
  const std::vector<Entry> two_encrypted = {{"stest1.txt", 2048, false, true},
                                            {"stest2.txt", 2048, false, true}};
  const std::vector<Entry> vols = {{"vols/bigfile.txt", 205000, false, false},
                                   {"vols/smallfile.txt", 2050, false, false}};
  std::vector<Entry> dups;
  // Builds stest1.txt through stest9.txt, 2048 bytes each, as expected from rar5-dups.rar.
  for (int i = 1; i <= 9; ++i) dups.push_back({"stest" + std::to_string(i) + ".txt", 2048, false, false});
  const std::vector<Case> cases = {
      {"rar3-subdirs.rar", "", kSubdirs, false},
      {"rar5-subdirs.rar", "", kSubdirs, false},
      {"rar3-solid.rar", "", two_tests, false},
      {"rar5-solid.rar", "", two_tests, false},
      {"rar5-blake.rar", "", two_tests, false},
      {"rar5-crc.rar", "", two_tests, false},
      {"rar5-dups.rar", "", dups, false},
      {"rar3-vols.part1.rar", "", vols, false},
      {"rar5-vols.part1.rar", "", vols, false},
      {"unicode.rar", "", {{kCyrillic, 2, false, false}, {kMath, 2, false, false}}, false},
      {"unicode2.rar", "", {{kMath, 2, false, false}, {kCyrillic, 2, false, false}}, false},
      // Encrypted data: the names show; a password is needed until one is given (it is not
      // checked by listing).
      {"rar5-psw.rar", "", two_encrypted, true},
      {"rar5-psw.rar", "password", two_encrypted, false},
      {"rar5-psw.rar", "wrong", two_encrypted, false},
      {"rar3-comment-psw.rar", "",
       {{"file1.txt", 0, false, true}, {"file2.txt", 0, false, true}}, true},
      // Encrypted headers with the right password.
      {"rar5-hpsw.rar", "password", two_encrypted, false},
      {"rar3-comment-hpsw.rar", "password",
       {{"file1.txt", 0, false, true}, {"file2.txt", 0, false, true}}, false},
      // Links are listed as the archive holds them.
      {"rar5-symlink-unix.rar", "",
       {{"data_link", 8, false, false}, {"data.txt", 5, false, false}, {"random_link", 12, false, false}},
       false},
  };
  // One folder serves every case; fixtures with the same name are copied over each other in
  // temp/"in".
  TempFolder temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " / " + c.password);
    const auto archive = copy_rar_fixture(temp / "in", c.fixture);
    // Volume sets need their later parts beside the first; for "rar5-vols.part1.rar" the base is
    // "rar5-vols", giving "rar5-vols.part2.rar" and "rar5-vols.part3.rar".
    if (c.fixture.find(".part1.") != std::string::npos) {
      for (const char* part : {".part2.rar", ".part3.rar"}) {
        const std::string base = c.fixture.substr(0, c.fixture.find(".part1."));
        copy_rar_fixture(temp / "in", base + part);
      }
    }
    const auto listing = list_rar(archive, c.password);
    ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
    EXPECT_EQ(entries_of(*listing), c.entries);
    EXPECT_EQ(listing->needs_password, c.needs_password);
    // No case in the table lacks the password for encrypted headers, so names are never hidden
    // here.
    EXPECT_FALSE(listing->names_hidden);
  }
}

TEST(ListRar, EncryptedHeadersWithoutTheRightPassword) {
  // Without a password nothing can be listed; a wrong one fails (RAR 5 checks it, RAR 3
  // headers just do not decrypt).
  TempFolder temp;
  for (const char* fixture : {"rar5-hpsw.rar", "rar3-comment-hpsw.rar"}) {
    SCOPED_TRACE(fixture);
    const auto archive = copy_rar_fixture(temp.path(), fixture);
    // With no password the call still succeeds, but it returns no entries.
    const auto hidden = list_rar(archive, "");
    ASSERT_TRUE(hidden.has_value()) << error_message(hidden.error());
    EXPECT_TRUE(hidden->entries.empty());
    EXPECT_TRUE(hidden->needs_password);
    EXPECT_TRUE(hidden->names_hidden);

    // A wrong password is an error here, unlike the encrypted-data fixtures in the table, where it
    // lists fine.
    const auto wrong = list_rar(archive, "wrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), ArchiveError::wrong_password());
  }
}

TEST(ListRar, PasswordWithNulIsRefusedAsWrong) {
  TempFolder temp;
  // The explicit length keeps the NUL and the bytes after it, which a plain string literal would
  // cut at the NUL.
  const auto listing =
      list_rar(copy_rar_fixture(temp.path(), "rar5-hpsw.rar"), std::string("pass\0word", 9));
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(), ArchiveError::wrong_password());
}

TEST(ListRar, MissingVolumeIsNamed) {
  TempFolder temp;
  const auto first = copy_rar_fixture(temp.path(), "rar5-vols.part1.rar");
  // Only parts one and two are present, so the error must name the absent part three by its full
  // path.
  copy_rar_fixture(temp.path(), "rar5-vols.part2.rar");
  const auto listing = list_rar(first, "");
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(),
            ArchiveError::rar("Could not open next volume: " + (temp / "rar5-vols.part3.rar").string()));
}

TEST(ListRar, FilesThatAreNoArchives) {
  TempFolder temp;
  // A text file with a .rar name must fail as a Rar error; only its kind and detail are checked.
  testing::write_file(temp / "text.rar", "just some text, not an archive at all");
  const auto not_rar = list_rar(temp / "text.rar", "");
  ASSERT_FALSE(not_rar.has_value());
  EXPECT_EQ(not_rar.error().kind(), ErrorKind::Rar);
  EXPECT_EQ(not_rar.error().detail(), "Not a RAR archive");

  // A path that does not exist fails with a different message than a file that is not an archive.
  const auto missing = list_rar(temp / "absent.rar", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ArchiveError::rar("Could not open archive"));
}

TEST(ListRar, ReadsFromAFolderWhoseNameIsNotUtf8) {
  TempFolder temp;
  // The folder name ends in the lone byte 0xE9, which starts a three-byte UTF-8 sequence and so is
  // not valid by itself.
  const auto archive = copy_rar_fixture(temp / "caf\xE9", "rar5-crc.rar");
  const auto listing = list_rar(archive, "");
  ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
  EXPECT_EQ(listing->entries.size(), 2u);
}

}  // namespace
}  // namespace morvek
