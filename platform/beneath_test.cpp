#include "platform/beneath.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

class BeneathTest : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

TEST_F(BeneathTest, CreatesMissingLevelsAndFilesInThem) {
  std::filesystem::create_directory(dir_ / "dest");
  auto folder = make_folders_beneath(dir_ / "dest", "a/b/c");
  ASSERT_TRUE(folder.has_value());
  auto file = create_file_in(*folder, dir_ / "dest/a/b/c/f.txt", "f.txt", CreateMode::Truncate);
  ASSERT_TRUE(file.has_value());
  const uint8_t data[] = {'h', 'i'};
  ASSERT_TRUE(file->write(data).has_value());
  ASSERT_TRUE(file->close().has_value());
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
  auto over_link = create_file_in(*root, dir_ / "dest/link_file", "link_file", CreateMode::Truncate);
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
    auto file = create_file_in(**folder, expected, "f.txt", CreateMode::Truncate);
    ASSERT_TRUE(file.has_value());
    const uint8_t data[] = {'o', 'k'};
    ASSERT_TRUE(file->write(data).has_value());
    ASSERT_TRUE(file->close().has_value());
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

}  // namespace
}  // namespace morvek::platform
