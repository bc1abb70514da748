/*
 * Exercises extract_rar and list_rar on fixture archives and on archives built or altered in
 * memory. It checks each mode's output tree, counts and sizes, password and damage failures, link
 * handling, progress and cancellation, how often files are opened, and damaged or cut archives
 * failing before anything is written. Helpers copy volume sets, snapshot a folder tree, compare
 * files by size and CRC, rename a RAR 5 entry while refixing its header checksum, and flip a byte
 * near an archive's end. The ExtractRar fixture gives each test its own temporary folder with in
 * and out paths below it.
 */
#include "core/rar/rar_extract.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/rar/rar_listing.h"
#include "core/rar/rar_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/open_file_limit.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using testing::copy_rar_fixture;
using testing::crc_of;
using testing::rar5_archive;
using testing::Rar5Entry;
using testing::read_file;
using testing::TempFolder;

// A file an extraction must leave, which expect_files checks for being a plain single-link file of
// this size and checksum.
struct ExpectedFile {
  std::string path;  // relative to the destination
  uint64_t size;
  uint32_t crc;
};

// Every stestN.txt in these fixtures is expected with this checksum and 2048 bytes.
constexpr uint32_t kStestCrc = 0xc5b7e6a2;
// A non-ASCII UTF-8 folder name, compared byte for byte with the extracted path and the progress
// names.
const std::string kUnicodeFolder = "sub/\xC3\xBC\xC8\xB5\xC4\xA9\xC3\xB6\xE1\xB8\x8B\xC3\xA8";

// One progress call as recorded; the defaulted equality lets whole call lists be compared with
// EXPECT_EQ.
struct Call {
  uint64_t done;
  uint64_t total;
  std::string name;
  friend bool operator==(const Call&, const Call&) = default;
};

// Records every progress call; answers no at call number `refuse_at` (1-based), if any.
struct Recorder {
  std::vector<Call> calls;
  // 0 never matches, because calls.size() is at least 1 after the push, so by default every call
  // is answered yes.
  size_t refuse_at = 0;
  ProgressFn fn() {
    return [this](uint64_t done, uint64_t total, std::string_view name) {
      calls.push_back({done, total, std::string(name)});
      // Compared after the push: with refuse_at 2, the first call gets yes and the second gets no.
      return calls.size() != refuse_at;
    };
  }
};

// Copies the fixture (and the rest of its volume set) into `folder`; returns the first.
fs::path copy_set(const fs::path& folder, const std::string& fixture) {
  const auto first = copy_rar_fixture(folder, fixture);
  // Only a fixture named *.part1.rar gets parts 2 and 3 copied beside it. For
  // "rar3-vols.part1.rar", the prefix "rar3-vols" yields rar3-vols.part2.rar and
  // rar3-vols.part3.rar.
  const size_t part = fixture.find(".part1.rar");
  if (part != std::string::npos) {
    for (const char* next : {".part2.rar", ".part3.rar"}) {
      copy_rar_fixture(folder, fixture.substr(0, part) + next);
    }
  }
  return first;
}

// Every path below `root`, relative, folders with a trailing '/'.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(item.path(), root).string();
    // The link test comes first because is_directory follows the link and would report a linked
    // folder as a folder.
    if (item.is_symlink()) name += " (link)";
    else if (item.is_directory()) name += "/";
    out.insert(name);
  }
  return out;
}

bool is_plain_file(const fs::path& path) {
  struct stat st{};
  // lstat does not follow a final link, and st_nlink of 1 rules out a second name, so a symlink or
  // a hard-linked file fails the check.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

void expect_files(const fs::path& root, const std::vector<ExpectedFile>& files) {
  for (const ExpectedFile& f : files) {
    SCOPED_TRACE(f.path);
    // ASSERT returns from expect_files, so a missing or non-plain file also ends the checks of the
    // files after it.
    ASSERT_TRUE(is_plain_file(root / f.path));
    const std::string bytes = read_file(root / f.path);
    EXPECT_EQ(bytes.size(), f.size);
    EXPECT_EQ(crc_of(bytes), f.crc);
  }
}

// Reads four bytes at `at` as a little-endian number, the order in which the header CRC is stored:
// bytes 01 02 03 04 give 0x04030201.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Renames the entry `from` to `to` (same length) in a RAR 5 archive and fixes the header's
// checksum: a way to make names no RAR tool would write.
std::string rename_rar5_entry(std::string bytes, std::string_view from, std::string_view to) {
  // The first occurrence of `from` anywhere in the bytes is taken to be the entry's name.
  const size_t name_at = bytes.find(from);
  EXPECT_NE(name_at, std::string::npos);
  EXPECT_EQ(from.size(), to.size());
  // A header: CRC-32, then its size as a variable-length number, then that many bytes.
  for (size_t start = name_at; start-- > 0;) {
    uint64_t size = 0;
    size_t length = 0;
    // Reads at most three size bytes, seven bits each, low bits first, stopping at a byte whose
    // top bit is clear. For example, 0x85 0x01 gives 5 + (1 << 7) = 133 with length 2.
    for (int shift = 0; length < 3 && start + 4 + length < bytes.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(bytes[start + 4 + length++]);
      size |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    const size_t end = start + 4 + length + size;
    // The candidate header must cover the whole name and must end inside the file.
    if (end < name_at + from.size() || end > bytes.size()) continue;
    // The CRC covers the size field and the body: everything after the four CRC bytes up to the
    // header's end.
    if (crc_of(std::string_view(bytes).substr(start + 4, length + size)) != le32(bytes, start)) continue;
    // Equal lengths keep every size and offset valid, so only the CRC needs recomputing.
    bytes.replace(name_at, from.size(), to);
    const uint32_t crc = crc_of(std::string_view(bytes).substr(start + 4, length + size));
    // Written low byte first, the same order le32 reads.
    for (int i = 0; i < 4; ++i) bytes[start + i] = static_cast<char>(crc >> (8 * i));
    return bytes;
  }
  // No start position gave a header with a matching CRC: the test is marked failed and the bytes
  // are returned unchanged.
  ADD_FAILURE() << "no header holds " << from;
  return bytes;
}

// The fixture with one byte flipped `from_end` bytes before its end.
fs::path damaged_copy(const fs::path& folder, const std::string& fixture, size_t from_end) {
  // from_end counts back from the end, so from_end 1 flips the last byte; it must not exceed the
  // file's size.
  std::string bytes = read_file(testing::kRarFixtures / fixture);
  bytes[bytes.size() - from_end] ^= 0x55;
  fs::create_directories(folder);
  testing::write_file(folder / ("damaged-" + fixture), bytes);
  return folder / ("damaged-" + fixture);
}

// Extract mode requires its destination to exist, so SetUp creates out before each test.
class ExtractRar : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out_); }

  Result<OperationStats> extract(const fs::path& archive, std::string_view password = "",
                                 const ProgressFn& progress = {}) {
    // Extract into out_, with no password and no progress unless they are given.
    return extract_rar(archive, ExtractMode::extract(out_), password, progress);
  }

  TempFolder temp_;
  // Members initialise in declaration order, so temp_ exists before in_ and out_ are built from
  // it.
  const fs::path in_ = temp_ / "in";
  const fs::path out_ = temp_ / "out";
};

// Each fixture is extracted into its own folder and then tested; the test pass must report the
// same file count and leave the whole temporary tree as it was.
TEST_F(ExtractRar, ExtractsAndTestsEveryKindOfArchive) {
  struct Case {
    std::string fixture;
    std::string password;
    std::vector<ExpectedFile> files;
    uint64_t dirs;
  };
  const std::vector<ExpectedFile> subdirs = {
      {"sub/dir2/file2.txt", 6, 0xc904a4c7},
      {"sub/with space/long fn.txt", 8, 0x71b7247d},
      {kUnicodeFolder + "/file.txt", 5, 0x2fec89c1},
      {"sub/dir1/file1.txt", 6, 0xe229f704},
  };
  const std::vector<ExpectedFile> stests = {{"stest1.txt", 2048, kStestCrc},
                                            {"stest2.txt", 2048, kStestCrc}};
  const std::vector<ExpectedFile> vols = {{"vols/bigfile.txt", 205000, 0x509ad74c},
                                          {"vols/smallfile.txt", 2050, 0xd08a1f86}};
  const std::vector<ExpectedFile> unicode = {
      {"\xD1\x83\xD0\xB8\xD0\xB8\xD0\xBE\xD0\xBE\xD1\x82\xD0\xB8\xD0\xB2\xD0\xBB.txt", 2, 0x6751fc53},
      {"\xF0\x9D\x90\x80\xF0\x9D\x90\x81\xF0\x9D\x90\x81\xF0\x9D\x90\x82.txt", 2, 0x6751fc53}};
  const std::vector<ExpectedFile> empty_pair = {{"file1.txt", 0, 0}, {"file2.txt", 0, 0}};
  std::vector<ExpectedFile> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back({"stest" + std::to_string(i) + ".txt", 2048, kStestCrc});
  // The first three of the nine stest files: what the hard-link fixture is expected to yield.
  std::vector<ExpectedFile> three(nine.begin(), nine.begin() + 3);
  const std::vector<Case> cases = {
      {"rar3-subdirs.rar", "", subdirs, 6},
      {"rar5-subdirs.rar", "", subdirs, 6},
      {"rar3-solid.rar", "", stests, 0},
      {"rar5-solid.rar", "", stests, 0},
      {"rar5-blake.rar", "", stests, 0},
      {"rar5-crc.rar", "", stests, 0},
      {"rar5-psw.rar", "password", stests, 0},
      {"rar5-hpsw.rar", "password", stests, 0},
      {"rar3-comment-plain.rar", "", empty_pair, 0},
      {"rar3-comment-psw.rar", "password", empty_pair, 0},
      {"rar3-comment-hpsw.rar", "password", empty_pair, 0},
      {"rar3-vols.part1.rar", "", vols, 0},
      {"rar5-vols.part1.rar", "", vols, 0},
      {"unicode.rar", "", unicode, 0},
      {"unicode2.rar", "", unicode, 0},
      // Repeated files and hard links become files of their own, never links.
      {"rar5-dups.rar", "", nine, 0},
      {"rar5-hlink.rar", "", three, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempFolder temp;
    const fs::path out = temp / "out";
    fs::create_directories(out);
    const auto archive = copy_set(temp / "in", c.fixture);
    uint64_t bytes = 0;
    std::set<std::string> expected_tree;
    // bytes_out is expected to be the sum of all expected file sizes, copies and hard links
    // included, since each becomes a file of its own.
    for (const auto& f : c.files) bytes += f.size;

    const auto stats = extract_rar(archive, ExtractMode::extract(out), c.password, {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    expect_files(out, c.files);
    EXPECT_EQ(stats->files, c.files.size());
    EXPECT_EQ(stats->dirs, c.dirs);
    EXPECT_EQ(stats->bytes_out, bytes);
    // bytes_in is the size of the path given; for a volume set that is the first volume only.
    EXPECT_EQ(stats->bytes_in, fs::file_size(archive));
    EXPECT_EQ(stats->output, out);
    EXPECT_TRUE(stats->skipped.empty());

    const auto before = tree(temp.path());
    const auto tested = extract_rar(archive, ExtractMode::test(), c.password, {});
    ASSERT_TRUE(tested.has_value()) << error_message(tested.error());
    EXPECT_EQ(tested->files, stats->files);
    EXPECT_EQ(tested->dirs, c.dirs);
    EXPECT_EQ(tested->output, archive);
    // The snapshot was taken before testing, so any file or folder created anywhere under the
    // temporary folder would show up here.
    EXPECT_EQ(tree(temp.path()), before);
  }
}

// An archive of RAR 1.4, the oldest format, whose blocks only the library reads: its word
// on where the archive ends stands.
TEST_F(ExtractRar, ListsAndExtractsTheOldestFormat) {
  // Built in memory rather than copied from the fixtures.
  testing::write_file(in_ / "old.rar", testing::rar14_archive("hola.txt", "hola, mundo"));
  const auto listing = list_rar(in_ / "old.rar", "");
  ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "hola.txt");
  EXPECT_EQ(listing->entries[0].size, 11u);
  const auto stats = extract(in_ / "old.rar");
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 1u);
  EXPECT_EQ(tree(out_), std::set<std::string>{"hola.txt"});
  EXPECT_EQ(read_file(out_ / "hola.txt"), "hola, mundo");
}

TEST_F(ExtractRar, CreatesTheEmptyFolders) {
  ASSERT_TRUE(extract(copy_rar_fixture(in_, "rar5-subdirs.rar")).has_value());
  EXPECT_TRUE(fs::is_directory(out_ / "sub" / "empty"));
  EXPECT_TRUE(fs::is_empty(out_ / "sub" / "empty"));
}

TEST_F(ExtractRar, PasswordFailures) {
  struct Case {
    std::string fixture;
    std::string password;
    ArchiveError error;
  };
  const std::vector<Case> cases = {
      {"rar5-psw.rar", "", ArchiveError::password_required()},
      {"rar5-psw.rar", "wrong", ArchiveError::wrong_password()},
      {"rar3-comment-psw.rar", "", ArchiveError::password_required()},
      {"rar5-hpsw.rar", "", ArchiveError::password_required()},
      {"rar5-hpsw.rar", "wrong", ArchiveError::wrong_password()},
      {"rar3-comment-hpsw.rar", "", ArchiveError::password_required()},
      {"rar3-comment-hpsw.rar", "wrong", ArchiveError::wrong_password()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " / " + c.password);
    const auto archive = copy_rar_fixture(in_, c.fixture);
    // Both Extract and Test must fail with the same error for each case.
    for (const ExtractMode& mode : {ExtractMode::extract(out_), ExtractMode::test()}) {
      const auto result = extract_rar(archive, mode, c.password, {});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    // No case leaves anything in out, whether the headers are encrypted or only the data.
    EXPECT_TRUE(fs::is_empty(out_));
  }
}

TEST_F(ExtractRar, DamagedDataFailsTheEntryAndRemovesIt) {
  struct Case {
    std::string fixture;
    std::string password;
    ArchiveError error;
  };
  // The flipped byte lies in the second file's data.
  const std::vector<Case> cases = {
      {"rar5-crc.rar", "", ArchiveError::rar("File CRC error")},
      // In an encrypted entry, damage is what a wrong key looks like.
      {"rar5-psw.rar", "password", ArchiveError::wrong_password()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempFolder temp;
    fs::create_directories(temp / "out");
    const auto archive = damaged_copy(temp / "in", c.fixture, 200);
    const auto result = extract_rar(archive, ExtractMode::extract(temp / "out"), c.password, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The first file, finished before the damage is reached, stays; the damaged second file leaves
    // nothing, not even part of its data.
    expect_files(temp / "out", {{"stest1.txt", 2048, kStestCrc}});
    EXPECT_EQ(tree(temp / "out"), std::set<std::string>{"stest1.txt"});

    // Testing fails the same way, since it decodes through the same path without writing.
    const auto tested = extract_rar(archive, ExtractMode::test(), c.password, {});
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(tested.error(), c.error);
  }
}

TEST_F(ExtractRar, DamagedFileReplacingAnOldOneLeavesTheOldOne) {
  // Only the damaged entry's data would have replaced this file; since it never completes, the old
  // content stays.
  testing::write_file(out_ / "stest2.txt", "old content");
  ASSERT_FALSE(extract(damaged_copy(in_, "rar5-crc.rar", 200)).has_value());
  EXPECT_EQ(read_file(out_ / "stest2.txt"), "old content");
  EXPECT_EQ(tree(out_), (std::set<std::string>{"stest1.txt", "stest2.txt"}));
}

TEST_F(ExtractRar, SymbolicLinksAreNeverCreated) {
  for (const char* fixture : {"rar5-symlink-unix.rar", "rar3-symlink-unix.rar"}) {
    SCOPED_TRACE(fixture);
    TempFolder temp;
    fs::create_directories(temp / "out");
    const auto stats =
        extract_rar(copy_rar_fixture(temp / "in", fixture), ExtractMode::extract(temp / "out"), "", {});
    ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
    // Only the data file appears; the link entry is skipped and counted neither in files nor in
    // bytes.
    EXPECT_EQ(tree(temp / "out"), std::set<std::string>{"data.txt"});
    EXPECT_EQ(stats->files, 1u);
    EXPECT_EQ(stats->bytes_out, 5u);
  }
}

TEST_F(ExtractRar, LinkPointingOutsideWritesNothingOutside) {
  // "up" is a link to "..", then "up/pwned.txt" would land beside the destination.
  const fs::path box = temp_ / "box";
  fs::create_directories(box / "out");
  const auto stats = extract_rar(copy_rar_fixture(in_, "rar5-evil-symlink-traversal.rar"),
                                 ExtractMode::extract(box / "out"), "", {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  // "up" comes out as a plain folder, because no link is created, so pwned.txt lands inside the
  // destination.
  EXPECT_EQ(tree(box), (std::set<std::string>{"out/", "out/up/", "out/up/pwned.txt"}));
  EXPECT_EQ(stats->files, 1u);
}

TEST_F(ExtractRar, LinkAtAnEntrysNameIsNeitherFollowedNorDeleted) {
  testing::write_file(temp_ / "victim", "precious");
  // A link planted at the very name the first entry will take, pointing outside out.
  fs::create_symlink("../victim", out_ / "stest1.txt");
  const auto result = extract(copy_rar_fixture(in_, "rar5-crc.rar"));
  ASSERT_FALSE(result.has_value());
  // The run stops at the first entry with UnsafeEntry naming it.
  EXPECT_EQ(result.error(), ArchiveError::unsafe_entry("stest1.txt"));
  EXPECT_EQ(read_file(temp_ / "victim"), "precious");
  ASSERT_TRUE(fs::is_symlink(out_ / "stest1.txt"));
  // The planted link is neither removed nor replaced.
  EXPECT_EQ(fs::read_symlink(out_ / "stest1.txt"), "../victim");
}

TEST_F(ExtractRar, LinkedFolderOnTheWayIsNeitherFollowedNorDeleted) {
  fs::create_directories(temp_ / "elsewhere");
  // "sub", the first folder on every entry's path in this fixture, is a link to a folder outside
  // out.
  fs::create_symlink("../elsewhere", out_ / "sub");
  const auto result = extract(copy_rar_fixture(in_, "rar5-subdirs.rar"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::UnsafeEntry);
  EXPECT_TRUE(fs::is_empty(temp_ / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(out_ / "sub"));
}

TEST_F(ExtractRar, ReplacesAnExistingFile) {
  // The old content is longer than nothing the archive holds would explain, so a leftover tail
  // would change the size and CRC checked below.
  testing::write_file(out_ / "stest1.txt", "old content that is gone afterwards");
  ASSERT_TRUE(extract(copy_rar_fixture(in_, "rar5-crc.rar")).has_value());
  expect_files(out_, {{"stest1.txt", 2048, kStestCrc}});
}

TEST_F(ExtractRar, ArchivePermissionsAreNotCopied) {
  // The entries are stored with mode 0666.
  ASSERT_TRUE(extract(copy_rar_fixture(in_, "rar5-solid.rar")).has_value());
  struct stat st{};
  ASSERT_EQ(::stat((out_ / "stest1.txt").c_str(), &st), 0);
  // The mask covers setuid, setgid, sticky and the group and other write bits; copying the stored
  // 0666 would show up as the two write bits.
  EXPECT_EQ(st.st_mode & 07022, 0u);
}

TEST_F(ExtractRar, UnsafeNamesStopTheRun) {
  const std::string bytes = read_file(testing::kRarFixtures / "rar5-crc.rar");
  // The new name has the same length as stest2.txt and climbs out of the destination.
  testing::write_file(in_ / "evil.rar", rename_rar5_entry(bytes, "stest2.txt", "../test2.t"));
  // Testing refuses the name too, so the name is checked whatever the mode.
  for (const ExtractMode& mode : {ExtractMode::extract(out_), ExtractMode::test()}) {
    const auto result = extract_rar(in_ / "evil.rar", mode, "", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ArchiveError::unsafe_entry("../test2.t"));
  }
  // The entry before it stays; nothing lands beside the destination.
  EXPECT_EQ(tree(out_), std::set<std::string>{"stest1.txt"});
  EXPECT_FALSE(fs::exists(temp_ / "test2.t"));
}

TEST_F(ExtractRar, BackslashesSeparateFolders) {
  const std::string bytes = read_file(testing::kRarFixtures / "rar5-crc.rar");
  // The backslash inside the name acts as a folder separator, in Extract and when OneEntry names
  // the entry with a forward slash.
  testing::write_file(in_ / "slashes.rar", rename_rar5_entry(bytes, "stest2.txt", "dir\\t2.txt"));
  ASSERT_TRUE(extract(in_ / "slashes.rar").has_value());
  expect_files(out_, {{"dir/t2.txt", 2048, kStestCrc}});

  const fs::path target = temp_ / "one.txt";
  const auto one = extract_rar(in_ / "slashes.rar", ExtractMode::one_entry("dir/t2.txt", target), "", {});
  ASSERT_TRUE(one.has_value()) << error_message(one.error());
  EXPECT_EQ(one->files, 1u);
  EXPECT_EQ(crc_of(read_file(target)), kStestCrc);
}

TEST_F(ExtractRar, OneEntryWritesOnlyThatEntryToTheTarget) {
  const auto archive = copy_rar_fixture(in_, "rar5-subdirs.rar");
  // The target's folders do not exist yet; OneEntry must create them.
  const fs::path target = temp_ / "open" / "deeper" / "file.txt";
  Recorder progress;
  const auto stats =
      extract_rar(archive, ExtractMode::one_entry("sub/dir1/file1.txt", target), "", progress.fn());
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  // The total 25 is the sum of the four listed file sizes 6 + 8 + 5 + 6, so the only wanted entry
  // starts at 0 and the closing call reports 25.
  EXPECT_EQ(stats->files, 1u);
  EXPECT_EQ(stats->output, target);
  EXPECT_EQ(tree(temp_ / "open"), (std::set<std::string>{"deeper/", "deeper/file.txt"}));
  EXPECT_EQ(crc_of(read_file(target)), 0xe229f704u);
  // Skipped entries ask nothing and count nothing.
  EXPECT_EQ(progress.calls, (std::vector<Call>{{0, 25, "sub/dir1/file1.txt"}, {25, 25, ""}}));

  const auto absent =
      extract_rar(archive, ExtractMode::one_entry("sub/DIR1/file1.txt", temp_ / "x"), "", {});
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->files, 0u);
  EXPECT_FALSE(fs::exists(temp_ / "x"));
}

TEST_F(ExtractRar, ReportsProgressBeforeEachEntryAndAtTheEnd) {
  Recorder progress;
  ASSERT_TRUE(extract(copy_rar_fixture(in_, "rar5-subdirs.rar"), "", progress.fn()).has_value());
  // done grows by each handled entry's size: 0, 6, 14, 19, then 25 for every folder entry, since
  // folders have size 0, and the closing call with an empty name.
  const std::vector<Call> expected = {
      {0, 25, "sub/dir2/file2.txt"}, {6, 25, "sub/with space/long fn.txt"},
      {14, 25, kUnicodeFolder + "/file.txt"}, {19, 25, "sub/dir1/file1.txt"},
      {25, 25, "sub/dir2"}, {25, 25, "sub/with space"}, {25, 25, "sub/empty"},
      {25, 25, kUnicodeFolder}, {25, 25, "sub/dir1"}, {25, 25, "sub"}, {25, 25, ""}};
  EXPECT_EQ(progress.calls, expected);
}

TEST_F(ExtractRar, CancelBetweenEntriesKeepsFinishedFilesOnly) {
  Recorder progress;
  // The second call, before the second file, refuses: the first file and its folders are already
  // written and stay.
  progress.refuse_at = 2;
  const auto result = extract(copy_rar_fixture(in_, "rar5-subdirs.rar"), "", progress.fn());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ArchiveError::cancelled());
  EXPECT_EQ(tree(out_), (std::set<std::string>{"sub/", "sub/dir2/", "sub/dir2/file2.txt"}));
  expect_files(out_, {{"sub/dir2/file2.txt", 6, 0xc904a4c7}});
  EXPECT_EQ(progress.calls.size(), 2u);
}

TEST_F(ExtractRar, NoToTheLastCallStillCancels) {
  Recorder progress;
  progress.refuse_at = 3;  // two entries, then the closing call
  const auto result = extract(copy_rar_fixture(in_, "rar5-crc.rar"), "", progress.fn());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ArchiveError::cancelled());
  // Both files are complete on disk even though the run reports Cancelled.
  expect_files(out_, {{"stest1.txt", 2048, kStestCrc}, {"stest2.txt", 2048, kStestCrc}});
}

TEST_F(ExtractRar, MissingVolumeIsNamed) {
  // part3 is left out; the error names the path the library asked for.
  const auto first = copy_rar_fixture(in_, "rar3-vols.part1.rar");
  copy_rar_fixture(in_, "rar3-vols.part2.rar");
  const auto result = extract(first);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            ArchiveError::rar("Could not open next volume: " + (in_ / "rar3-vols.part3.rar").string()));
}

// Counts the opens of the files in one folder (not below it) while it lives.
class OpenCounter {
 public:
  // Non-blocking, so opens() drains whatever is queued and returns instead of waiting.
  explicit OpenCounter(const fs::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // Closes are watched too: identical events in a row would be merged into one.
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE), 0);
  }
  ~OpenCounter() { ::close(fd_); }

  // The opens so far, by file name.
  std::map<std::string, int> opens() {
    // Aligned so the events can be read in place from the buffer.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      // With IN_NONBLOCK, read returns -1 once the queue is empty, which ends the draining.
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Only opens of named files count: events with no name (the watched folder itself) and
        // those marked IN_ISDIR are left out.
        if (event->len > 0 && (event->mask & (IN_ISDIR | IN_OPEN)) == IN_OPEN) ++opens_[event->name];
        // Each event is followed by len bytes of name, padding included.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  std::map<std::string, int> opens_;
};

TEST_F(ExtractRar, EachFileIsOpenedOnceAndReachedOnlyThroughItsDescriptor) {
  // Nothing reopens a written file by its name, where someone may have put a link since:
  // neither the library (for its data, mode or time) nor Morvek.
  const auto archive = copy_rar_fixture(in_, "rar5-crc.rar");
  OpenCounter counter(out_);
  ASSERT_TRUE(extract(archive).has_value());
  // Each written file must have been opened exactly once during the whole run.
  EXPECT_EQ(counter.opens(), (std::map<std::string, int>{{"stest1.txt", 1}, {"stest2.txt", 1}}));
  expect_files(out_, {{"stest1.txt", 2048, kStestCrc}, {"stest2.txt", 2048, kStestCrc}});
}

// A run holds no descriptor for the files that later hard links copy: far more of them
// than the process may hold open are extracted.
TEST_F(ExtractRar, HardLinksToManyFilesNeedFewDescriptors) {
  // 200 files, then 200 hard links, each naming one of them, extracted under a limit of 64 open
  // descriptors.
  constexpr int kFiles = 200;
  std::vector<Rar5Entry> entries;
  for (int i = 0; i < kFiles; ++i) entries.push_back({"f" + std::to_string(i), "datos " + std::to_string(i), ""});
  for (int i = 0; i < kFiles; ++i) {
    entries.push_back({"h" + std::to_string(i), "datos " + std::to_string(i), "f" + std::to_string(i)});
  }
  testing::write_file(in_ / "links.rar", rar5_archive(entries));
  Result<OperationStats> result = OperationStats{};
  {
    // The limit lasts only for this scope, so the checks after it run without it.
    testing::OpenFileLimit limit(64);
    result = extract(in_ / "links.rar");
  }
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  // Every file and every link counts, 2 × 200 = 400.
  EXPECT_EQ(result->files, 2u * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(is_plain_file(out_ / ("h" + std::to_string(i))));
    EXPECT_EQ(read_file(out_ / ("h" + std::to_string(i))), "datos " + std::to_string(i));
  }
}

// A hard link's copy reads only the file this run wrote for its target: when something
// else takes that file's place before the link is reached (a link to a private file, or
// another file), the link fails naming the target's path, and nothing of the stranger is
// copied.
TEST_F(ExtractRar, HardLinkCopiesOnlyTheFileTheRunWrote) {
  // h is a hard link to a; the progress callback replaces a after it was written and before h is
  // copied.
  testing::write_file(in_ / "hard.rar", rar5_archive({{"a", "texto de a", ""}, {"h", "texto de a", "a"}}));
  testing::write_file(temp_ / "secreto", "no es del archivo");
  struct Case {
    const char* label;
    bool link;  // a link to the secret file; else a copy of it
    const char* error;
  };
  for (const Case& c : {Case{"link", true, "symbolic links"},
                        Case{"other file", false, "ya no es el archivo que se escribió"}}) {
    SCOPED_TRACE(c.label);
    const fs::path out = temp_ / (std::string("out-") + (c.link ? "link" : "file"));
    fs::create_directories(out);
    const auto result = extract_rar(in_ / "hard.rar", ExtractMode::extract(out), "",
                                    [&](uint64_t, uint64_t, std::string_view name) {
                                      if (name == "h") {
                                        // Runs when progress is asked about h, which happens after
                                        // a is written and before its copy is made.
                                        fs::remove(out / "a");
                                        if (c.link) {
                                          fs::create_symlink(temp_ / "secreto", out / "a");
                                        } else {
                                          fs::copy_file(temp_ / "secreto", out / "a");
                                        }
                                      }
                                      return true;
                                    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    const std::string message = error_message(result.error());
    EXPECT_NE(message.find((out / "a").string()), std::string::npos) << message;
    // Each case expects its own words in the message besides the path of a.
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    // The link's copy leaves no file behind.
    EXPECT_FALSE(fs::exists(out / "h"));
  }
}

TEST_F(ExtractRar, WriteFailureIsAnOutputErrorAndLeavesNothing) {
  const auto archive = copy_rar_fixture(in_, "rar5-crc.rar");
  Result<OperationStats> result = OperationStats{};
  {
    // A 1000-byte limit is below the 2048-byte first file, so its first write fails.
    testing::FileSizeLimit limit(1000);
    result = extract(archive);
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_NE(error_message(result.error()).find((out_ / "stest1.txt").string()), std::string::npos)
      << error_message(result.error());
  // Not even part of the first file is left.
  EXPECT_TRUE(fs::is_empty(out_));
}

// The detail of an archive that ends before its end, after the entry `last` (none: only
// the archive's own header was read).
std::string unfinished_after(std::string_view last) {
  // Builds the same detail that rar_failure_text gives an unfinished failure.
  return "archivo dañado o incompleto: la lectura no llega a su final; lo último leído es " +
         (last.empty() ? std::string("la cabecera del archivo") : "«" + std::string(last) + "»");
}

// An archive cut or damaged in its headers fails wherever it is read, naming what was read
// last where the library took the damage for the archive's end; it is never taken for a
// shorter archive.
TEST(DamagedRar, FailsInEveryModeNamingWhatWasReadLast) {
  struct Case {
    std::string fixture;  // the first volume of a set: its last volume is damaged
    size_t cut_at;        // of the damaged file: its length; 0 leaves it whole
    size_t flip_at;       // a byte flipped (four of its bits); 0 for none
    std::string detail;
  };
  const std::string header_damaged = "File header damaged";  // the library's own answer
  // Each case damages one file, either by cutting it at cut_at bytes or by flipping the byte at
  // flip_at. detail names the entry read last before the damage, or gives the library's
  // header-damage text where the library reported the damage itself.
  const std::vector<Case> cases = {
      {"rar5-blake.rar", 201, 0, unfinished_after("stest1.txt")},   // at a header
      {"rar5-blake.rar", 250, 0, unfinished_after("stest1.txt")},   // inside one
      {"rar5-blake.rar", 2341, 0, unfinished_after("stest2.txt")},  // before the end block
      {"rar5-dups.rar", 400, 0, unfinished_after("stest5.txt")},
      {"rar5-subdirs.rar", 534, 0, unfinished_after("sub")},
      {"rar5-solid.rar", 24, 0, unfinished_after("")},
      {"rar5-solid.rar", 0, 119, unfinished_after("stest1.txt")},  // a header's size
      {"rar5-solid.rar", 0, 165, unfinished_after("stest2.txt")},  // the end block's
      {"rar5-crc.rar", 0, 2281, unfinished_after("stest2.txt")},
      {"rar5-solid.rar", 0, 12, header_damaged},
      {"rar3-subdirs.rar", 305, 0, unfinished_after("sub/dir1/file1.txt")},
      {"rar3-subdirs.rar", 330, 0, header_damaged},
      {"rar3-solid.rar", 214, 0, unfinished_after("stest2.txt")},
      {"rar3-solid.rar", 0, 10, header_damaged},
      {"rar3-comment-plain.rar", 20, 0, unfinished_after("")},
      {"rar3-vols.part1.rar", 450, 0, unfinished_after("vols/bigfile.txt")},
      {"rar3-vols.part1.rar", 2552, 0, unfinished_after("vols/smallfile.txt")},
      {"rar5-vols.part1.rar", 8099, 0, unfinished_after("vols/bigfile.txt")},
      {"rar5-vols.part1.rar", 11376, 0, unfinished_after("vols/smallfile.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " cut at " + std::to_string(c.cut_at) + ", flipped at " +
                 std::to_string(c.flip_at));
    TempFolder temp;
    const fs::path archive = copy_set(temp / "in", c.fixture);
    const size_t part = c.fixture.find(".part1.rar");
    // For a volume set, the third volume is damaged and the earlier ones stay whole.
    const fs::path damaged =
        part == std::string::npos ? archive : temp / "in" / (c.fixture.substr(0, part) + ".part3.rar");
    std::string bytes = read_file(damaged);
    if (c.cut_at != 0) bytes.resize(c.cut_at);
    if (c.flip_at != 0) bytes[c.flip_at] = static_cast<char>(bytes[c.flip_at] ^ 0x55);
    testing::write_file(damaged, bytes);
    const std::string expected = error_message(ArchiveError::rar(c.detail));

    // The listing fails with the same message as every extract mode, so the damage is caught
    // before any extraction pass.
    const auto listed = list_rar(archive, "");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(error_message(listed.error()), expected);
    const fs::path out = temp / "out";
    fs::create_directories(out);
    for (const ExtractMode& mode : {ExtractMode::extract(out), ExtractMode::test(),
                                    ExtractMode::one_entry("stest1.txt", out / "one")}) {
      const auto result = extract_rar(archive, mode, "", {});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_message(result.error()), expected);
    }
    // No mode writes anything, since each fails in its listing pass.
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// Whatever the cut, listing never answers a shorter archive.
TEST(DamagedRar, EveryCutFailsTheListing) {
  for (const char* fixture : {"rar3-comment-plain.rar", "rar3-subdirs.rar", "rar5-blake.rar",
                              "rar5-dups.rar", "rar5-hlink.rar", "rar5-subdirs.rar", "unicode2.rar"}) {
    SCOPED_TRACE(fixture);
    const std::string bytes = read_file(testing::kRarFixtures / fixture);
    // Every length from 0 up to one byte short of the whole file.
    for (size_t length = 0; length < bytes.size(); ++length) {
      // Thousands of cut files: kept in memory, and named through their descriptor.
      const int fd = ::memfd_create("cut.rar", MFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), length), static_cast<ssize_t>(length));
      // /proc/self/fd names the memory file's content without any file in a folder.
      const bool listed = list_rar("/proc/self/fd/" + std::to_string(fd), "").has_value();
      ::close(fd);
      ASSERT_FALSE(listed) << "cut at " << length;
    }
  }
}

}  // namespace
}  // namespace morvek
