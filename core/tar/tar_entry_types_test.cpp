// How listing and extraction read the entries that carry no data (folders, links, devices,
// FIFOs) and old-style folders, through the plain and the compressed paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/codec/stream_codec_test_util.h"
#include "core/common/extract_rules.h"
#include "core/tar/tar_extract.h"
#include "core/tar/tar_header.h"
#include "core/tar/tar_listing.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::quoted;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;

constexpr int64_t kTime = 1'600'000'000;

void append_header(std::string& out, std::string_view name, char type, uint64_t size) {
  const auto header = tar::gnu_entry_header(name, type, 0644, size, kTime);
  out.append(header.begin(), header.end());
}

void append_file(std::string& out, std::string_view name, std::string_view content) {
  append_header(out, name, tar::kTypeFile, content.size());
  out += content;
  out.append(tar::padding_after(content.size()), '\0');
}

// Everything under `root` by relative path: "d" for a folder, else "f:" and the bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(item.path(), root).generic_string();
    out[relative] = item.is_directory() ? "d" : "f:" + read_file(item.path());
  }
  return out;
}

// A header whose size field says 255 but that no data follows (as POSIX has it for these
// types, and as python's own test archive holds), then two files: both are listed and
// extracted, plain or through gzip.
TEST(TarEntriesWithoutData, TheEntriesAfterThemAreListedAndExtracted) {
  const std::pair<char, const char*> cases[] = {
      {tar::kTypeHardLink, "hard"}, {tar::kTypeSymlink, "sym"}, {tar::kTypeCharDevice, "chr"},
      {tar::kTypeBlockDevice, "blk"}, {tar::kTypeDirectory, "dir/"}, {tar::kTypeFifo, "fifo"},
  };
  TempFolder dir;
  const auto time = unix_seconds_to_file_time(kTime);
  for (const auto& [type, name] : cases) {
    const bool folder = type == tar::kTypeDirectory;  // listed (with is_dir) and created
    std::string bytes;
    append_header(bytes, name, type, 255);
    append_file(bytes, "one.txt", "first");
    append_file(bytes, "two.txt", "second");
    bytes.append(2 * tar::kBlockSize, '\0');
    const std::string stem = "type" + std::to_string(int{type});
    write_file(dir / (stem + ".tar"), bytes);
    ASSERT_EQ(run_tool("gzip -k " + quoted(dir / (stem + ".tar"))), 0);

    std::vector<ArchiveEntryInfo> expected;
    if (folder) expected.push_back({.name = name, .size = 0, .is_dir = true, .modified = time});
    expected.push_back({.name = "one.txt", .size = 5, .is_dir = false, .modified = time});
    expected.push_back({.name = "two.txt", .size = 6, .is_dir = false, .modified = time});

    for (const std::string& archive : {stem + ".tar", stem + ".tar.gz"}) {
      SCOPED_TRACE(archive);
      const auto listing = list_tar(dir / archive, {});
      ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
      EXPECT_EQ(listing->entries, expected);

      const fs::path out = dir / ("out-" + archive);
      fs::create_directories(out);
      const auto stats = extract_tar(dir / archive, ExtractMode::extract(out), {}, {});
      ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
      EXPECT_EQ(stats->files, 2u);
      EXPECT_EQ(stats->dirs, folder ? 1u : 0u);
      EXPECT_EQ(stats->bytes_out, 11u);
      std::map<std::string, std::string> tree = {{"one.txt", "f:first"}, {"two.txt", "f:second"}};
      if (folder) tree["dir"] = "d";
      EXPECT_EQ(tree_of(out), tree);
    }
  }
}

// Old tars mark folders only by a final '/' on a regular entry: a v7 tar of a tree lists
// them as folders and extracts as bsdtar extracts it.
TEST(TarEntriesWithoutData, AnOldStyleTarOfATreeReadsLikeBsdtarReadsIt) {
  TempFolder dir;
  write_file(dir / "src" / "tree" / "top.txt", "arriba");
  write_file(dir / "src" / "tree" / "a" / "b" / "deep.txt", "hondo");
  write_file(dir / "src" / "tree" / "c" / "side.txt", "");
  fs::create_directories(dir / "src" / "tree" / "empty");
  const fs::path archive = dir / "v7.tar";
  fs::create_directories(dir / "by-bsdtar");
  ASSERT_EQ(run_tool("bsdtar --format v7 -C " + quoted(dir / "src") + " -cf " + quoted(archive) +
                     " tree && bsdtar -C " + quoted(dir / "by-bsdtar") + " -xf " + quoted(archive)),
            0);

  const auto listing = list_tar(archive, {});
  ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
  std::map<std::string, bool> listed;  // name -> is_dir
  for (const ArchiveEntryInfo& entry : listing->entries) listed[entry.name] = entry.is_dir;
  const std::map<std::string, bool> expected = {
      {"tree/", true},          {"tree/top.txt", false}, {"tree/a/", true},
      {"tree/a/b/", true},      {"tree/a/b/deep.txt", false}, {"tree/c/", true},
      {"tree/c/side.txt", false}, {"tree/empty/", true}};
  EXPECT_EQ(listed, expected);

  const fs::path out = dir / "by-us";
  fs::create_directories(out);
  const auto stats = extract_tar(archive, ExtractMode::extract(out), {}, {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 3u);
  EXPECT_EQ(stats->dirs, 5u);
  const auto tree = tree_of(out);
  EXPECT_EQ(tree, tree_of(dir / "by-bsdtar"));
  EXPECT_EQ(tree.at("tree/a/b/deep.txt"), "f:hondo");
}

}  // namespace
}  // namespace morvek
