#include "platform/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <vector>

#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

SharedFolder shared(FolderHandle folder) { return std::make_shared<const FolderHandle>(std::move(folder)); }

class BeneathTest : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

TEST_F(BeneathTest, CreatesMissingLevelsAndFilesInThem) {
  std::filesystem::create_directory(dir_ / "dest");
  auto folder = make_folders_beneath(dir_ / "dest", "a/b/c");
  ASSERT_TRUE(folder.has_value());
  auto file = PendingFile::create(shared(std::move(*folder)), dir_ / "dest/a/b/c/f.txt", "f.txt");
  ASSERT_TRUE(file.has_value());
  const uint8_t data[] = {'h', 'i'};
  ASSERT_TRUE(file->file().write(data).has_value());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(testing::read_file(dir_ / "dest/a/b/c/f.txt"), "hi");
  EXPECT_EQ(file->path(), dir_ / "dest/a/b/c/f.txt");
  // Existing levels are reused.
  EXPECT_TRUE(make_folders_beneath(dir_ / "dest", "a/b").has_value());
}

TEST_F(BeneathTest, LinksOnTheWayAreRefused) {
  std::filesystem::create_directory(dir_ / "dest");
  std::filesystem::create_directory(dir_ / "outside");
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "dest/escape");
  testing::write_file(dir_ / "outside/victim", "keep");
  std::filesystem::create_symlink(dir_ / "outside/victim", dir_ / "dest/link_file");

  auto through_folder = make_folders_beneath(dir_ / "dest", "escape/sub");
  ASSERT_FALSE(through_folder.has_value());
  EXPECT_TRUE(is_link_refusal(through_folder.error()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/sub"));

  auto root = make_folders_beneath(dir_ / "dest", "");
  ASSERT_TRUE(root.has_value());
  auto over_link = PendingFile::create(shared(std::move(*root)), dir_ / "dest/link_file", "link_file");
  ASSERT_FALSE(over_link.has_value());
  EXPECT_TRUE(is_link_refusal(over_link.error()));
  EXPECT_EQ(testing::read_file(dir_ / "outside/victim"), "keep");
}

TEST_F(BeneathTest, OnlyPlainComponentsAreAccepted) {
  std::filesystem::create_directory(dir_ / "dest");
  EXPECT_FALSE(make_folders_beneath(dir_ / "dest", "a/../../x").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  testing::write_file(dir_ / "dest/file", "x");
  auto under_file = make_folders_beneath(dir_ / "dest", "file/sub");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().code(), ENOTDIR);
  // The error names the level that is in the way.
  EXPECT_NE(under_file.error().text().find((dir_ / "dest/file").string() + ":"), std::string::npos)
      << under_file.error().text();
}

// The cache keeps the levels two paths share and opens the rest: every file lands in the
// folder it names, and a link met on a newly opened level is still refused.
TEST_F(BeneathTest, CacheReusesSharedLevelsAndStillRefusesLinks) {
  std::filesystem::create_directory(dir_ / "dest");
  std::filesystem::create_directory(dir_ / "outside");
  std::filesystem::create_directories(dir_ / "dest/a/b");
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "dest/a/b/escape");
  FolderCache cache;
  for (const char* relative : {"a/b/c", "a/b/c", "a/d", "a/b/c/e", "x", "", "a/b", "a/b/c/e/f", "a"}) {
    SCOPED_TRACE(relative);
    auto folder = cache.open(dir_ / "dest", relative);
    ASSERT_TRUE(folder.has_value());
    const std::filesystem::path expected = dir_ / "dest" / relative / "f.txt";
    auto file = PendingFile::create(*folder, expected, "f.txt");
    ASSERT_TRUE(file.has_value());
    const uint8_t data[] = {'o', 'k'};
    ASSERT_TRUE(file->file().write(data).has_value());
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(testing::read_file(expected), "ok");
  }
  auto through_link = cache.open(dir_ / "dest", "a/b/escape/sub");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_TRUE(is_link_refusal(through_link.error()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/sub"));
  EXPECT_FALSE(cache.open(dir_ / "dest", "a/../../x").has_value());
  EXPECT_TRUE(cache.open(dir_ / "dest", "a/b/c").has_value());  // still usable after a refusal
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
}

// The cache takes away the folders it made, root levels included, while they are empty;
// a folder that was there already, or holds anything, stays.
TEST_F(BeneathTest, CacheRemovesTheEmptyFoldersItMade) {
  const std::filesystem::path root = dir_ / "x/y/dest";
  std::filesystem::create_directories(dir_ / "x");
  FolderCache cache;
  for (const char* relative : {"a/b", "hay/nueva", "a/b/c", "a/d", "hay", "a/b/c", "lleno/sub"}) {
    ASSERT_TRUE(cache.open(root, relative).has_value()) << relative;
  }
  testing::write_file(root / "lleno/sub/f.txt", "kept");
  cache.remove_made();
  EXPECT_FALSE(std::filesystem::exists(root / "a"));
  EXPECT_FALSE(std::filesystem::exists(root / "hay"));
  EXPECT_EQ(testing::read_file(root / "lleno/sub/f.txt"), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "x"));

  FolderCache made_all;
  ASSERT_TRUE(made_all.open(dir_ / "p/q/r", "s").has_value());
  made_all.remove_made();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p"));
}

// A folder the cache made and that is then put aside, a link or a folder of someone else's
// taking its place, is not the one the cache made: what stands there now stays, as does
// the folder below it that carries the same name.
TEST_F(BeneathTest, CacheRemovesOnlyTheFoldersItMadeWhereverTheyWent) {
  struct Case {
    const char* label;
    bool link;  // the stranger is a link to `victim`; else `victim` moved into the place
  };
  for (const Case& c : {Case{"link", true}, Case{"another folder", false}}) {
    SCOPED_TRACE(c.label);
    testing::TempFolder dir;
    const std::filesystem::path root = dir / "d";
    std::filesystem::create_directories(dir / "victim/b");
    FolderCache cache;
    ASSERT_TRUE(cache.open(root, "a/b").has_value());
    std::filesystem::rename(root / "a", dir / "aside");
    if (c.link) {
      std::filesystem::create_directory_symlink(dir / "victim", root / "a");
    } else {
      std::filesystem::rename(dir / "victim", root / "a");
    }
    cache.remove_made();
    EXPECT_TRUE(std::filesystem::is_directory(root / "a/b"));
    EXPECT_EQ(std::filesystem::is_symlink(root / "a"), c.link);
  }
}

// The root is opened once: a link put in place of a root the cache made leads nowhere the
// cache writes. A root that is a link to a folder when first opened is the caller's choice
// and is followed; a link below the root is still refused.
TEST_F(BeneathTest, CacheHoldsItsRootAndFollowsALinkGivenAsRoot) {
  std::filesystem::create_directories(dir_ / "elsewhere");
  FolderCache cache;
  ASSERT_TRUE(cache.open(dir_ / "d", "").has_value());
  std::filesystem::rename(dir_ / "d", dir_ / "moved");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "d");
  ASSERT_TRUE(cache.open(dir_ / "d", "a").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "moved/a"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));

  FolderCache fresh;
  const auto followed = fresh.open(dir_ / "d", "a");
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "elsewhere/a"));
  std::filesystem::create_directory_symlink(dir_ / "moved", dir_ / "elsewhere/b");
  const auto below = fresh.open(dir_ / "d", "b/c");
  ASSERT_FALSE(below.has_value());
  EXPECT_TRUE(is_link_refusal(below.error())) << below.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "moved/c"));
}

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// What stands at a file's name decides how it is written: a new name directly, a regular
// file through a temporary file that replaces it only when committed, anything else not
// at all, and never by opening it.
TEST_F(BeneathTest, PendingFileByWhatStandsAtTheName) {
  enum class Before { Nothing, File, Kept, Link, Folder, Fifo };
  struct Case {
    const char* label;
    Before before;
    std::optional<std::string_view> refusal;  // a piece of the error's text; none: written
  };
  const Case cases[] = {
      {"new name", Before::Nothing, std::nullopt},
      {"existing file", Before::File, std::nullopt},
      {"file being read", Before::Kept, "archivo que se está leyendo"},
      {"link", Before::Link, "os error 40"},
      {"folder", Before::Folder, "os error 21"},
      {"fifo", Before::Fifo, "no es un archivo normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempFolder dir;
    const auto target = dir / "f";
    std::vector<FileIdentity> keep;
    switch (c.before) {
      case Before::Nothing: break;
      case Before::File: testing::write_file(target, "old"); break;
      case Before::Kept:
        testing::write_file(target, "old");
        keep.push_back(*identity_of(target));
        break;
      case Before::Link:
        testing::write_file(dir / "elsewhere", "old");
        std::filesystem::create_symlink(dir / "elsewhere", target);
        break;
      case Before::Folder: std::filesystem::create_directory(target); break;
      case Before::Fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0); break;
    }
    auto folder = make_folders_beneath(dir.path(), "");
    ASSERT_TRUE(folder.has_value());
    auto pending = PendingFile::create(shared(std::move(*folder)), target, "f", keep);
    if (c.refusal) {
      ASSERT_FALSE(pending.has_value());
      EXPECT_NE(pending.error().text().find(*c.refusal), std::string::npos) << pending.error().text();
      EXPECT_NE(pending.error().text().find(target.string()), std::string::npos) << pending.error().text();
      if (c.before == Before::Kept || c.before == Before::Link) {
        EXPECT_EQ(testing::read_file(target), "old");
      }
      continue;
    }
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    EXPECT_EQ(pending->replaces(), c.before == Before::File);
    ASSERT_TRUE(pending->file().write(bytes("new")).has_value());
    if (c.before == Before::File) {
      EXPECT_EQ(testing::read_file(target), "old");
    }
    ASSERT_TRUE(pending->commit().has_value());
    EXPECT_EQ(testing::read_file(target), "new");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A file keeps its folder open: the cache may move on to other folders meanwhile.
TEST_F(BeneathTest, PendingFileKeepsItsFolderWhenTheCacheMovesOn) {
  std::filesystem::create_directory(dir_ / "dest");
  testing::write_file(dir_ / "dest/a/old", "old");
  FolderCache cache;
  auto in_a = cache.open(dir_ / "dest", "a");
  ASSERT_TRUE(in_a.has_value());
  auto kept = PendingFile::create(*in_a, dir_ / "dest/a/new", "new");
  auto dropped = PendingFile::create(*in_a, dir_ / "dest/a/old", "old");
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(dropped.has_value());
  in_a->reset();
  ASSERT_TRUE(cache.open(dir_ / "dest", "b/c").has_value());
  testing::write_file(dir_ / "no-folder", "x");
  EXPECT_FALSE(cache.open(dir_ / "no-folder", "").has_value());  // the cache drops every level
  ASSERT_TRUE(kept->file().write(bytes("new")).has_value());
  ASSERT_TRUE(kept->commit().has_value());
  dropped->abandon();
  EXPECT_EQ(testing::read_file(dir_ / "dest/a/new"), "new");
  EXPECT_EQ(testing::read_file(dir_ / "dest/a/old"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "dest/a"),
                          std::filesystem::directory_iterator()),
            2);
}

// An abandoned file, or one dropped unfinished, leaves the name as it was before.
TEST_F(BeneathTest, PendingFileNotCommittedLeavesTheNameAsItWas) {
  for (const bool existed : {false, true}) {
    for (const bool dropped : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "existed " << existed << " dropped " << dropped);
      testing::TempFolder dir;
      if (existed) testing::write_file(dir / "f", "old");
      auto folder = make_folders_beneath(dir.path(), "");
      ASSERT_TRUE(folder.has_value());
      {
        auto pending = PendingFile::create(shared(std::move(*folder)), dir / "f", "f");
        ASSERT_TRUE(pending.has_value());
        ASSERT_TRUE(pending->file().write(bytes(std::string(100'000, 'x'))).has_value());
        if (!dropped) pending->abandon();
      }
      EXPECT_EQ(std::filesystem::exists(dir / "f"), existed);
      if (existed) {
        EXPECT_EQ(testing::read_file(dir / "f"), "old");
      }
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                              std::filesystem::directory_iterator()),
                existed ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace morvek::platform
