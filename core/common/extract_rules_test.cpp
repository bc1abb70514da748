/*
 * Checks entry matching by mode, the two path cleaners, and where each mode sends an entry. It
 * also writes real outputs in a temporary folder: replacing a file and setting its time, Test
 * mode, a OneEntry target with missing folders, abandoning, and refusing links below the
 * destination.
 */
#include "core/common/extract_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_system.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

std::span<const uint8_t> bytes(std::string_view text) {
  // A view over the text's bytes without a copy; the text must outlive the span.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(EntryWanted, OneEntryComparesWithoutTrailingSlashes) {
  // The target "/t" is never touched; only names are compared.
  const auto one = ExtractMode::one_entry("docs", "/t");
  EXPECT_TRUE(entry_wanted(one, "docs/"));
  EXPECT_TRUE(entry_wanted(one, "docs"));
  EXPECT_FALSE(entry_wanted(one, "Docs"));
  EXPECT_FALSE(entry_wanted(one, "docs/a"));
  // A trailing slash on the requested name is ignored as well.
  EXPECT_TRUE(entry_wanted(ExtractMode::one_entry("a/b.txt/", "/t"), "a/b.txt"));
  EXPECT_TRUE(entry_wanted(ExtractMode::test(), "anything"));
  EXPECT_TRUE(entry_wanted(ExtractMode::extract("/d"), "anything"));
}

TEST(SafeRelativePath, RefusesEveryWayOut) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> path;
  };
  // Expected paths are compared as '/' text. "\\\\srv\\share\\x" fails on its leading separator.
  // "..." and "a..b" are plain names, because only an exact ".." component counts.
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},   {"a\\b.txt", "a/b.txt"}, {"./a/./b", "a/b"},
      {"a/", "a"},              {"../x", std::nullopt},   {"a/../x", std::nullopt},
      {"/x", std::nullopt},     {"\\x", std::nullopt},    {"C:x", std::nullopt},
      {"c:\\x", std::nullopt},  {"\\\\srv\\share\\x", std::nullopt},
      {"..\\..\\x", std::nullopt}, {"", std::nullopt},   {".", std::nullopt},
      {"./", std::nullopt},     {"...", "..."},           {"a..b/c", "a..b/c"},
  };
  for (const auto& c : cases) {
    const auto got = safe_relative_path(c.name);
    ASSERT_EQ(got.has_value(), c.path.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->native(), *c.path) << c.name;
    }
  }
  // The explicit length keeps the NUL inside the view; the literal alone would stop at it.
  EXPECT_FALSE(safe_relative_path(std::string_view("a\0b", 3)).has_value());
}

TEST(ZipEnclosedPath, AllowsClimbingBackWithinTheTree) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> path;
  };
  // "a/.." resolves to an empty path, which is the destination itself.
  const Case cases[] = {
      {"a/../x", "x"},          {"a/b/../../x", "x"},        {"a/../../x", std::nullopt},
      {"../x", std::nullopt},   {"/x", std::nullopt},        {"C:x", std::nullopt},
      {"..\\..\\x", std::nullopt}, {"a/./b/", "a/b"},         {"a/..", ""},
  };
  for (const auto& c : cases) {
    const auto got = zip_enclosed_path(c.name);
    ASSERT_EQ(got.has_value(), c.path.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->native(), *c.path) << c.name;
    }
  }
  EXPECT_FALSE(zip_enclosed_path(std::string_view("a\0b", 3)).has_value());
}

TEST(EntryTarget, ByMode) {
  EXPECT_EQ(entry_target(ExtractMode::extract("/d"), "a/b", "a/b"), std::filesystem::path("/d/a/b"));
  EXPECT_EQ(entry_target(ExtractMode::test(), "a/b", "a/b"), std::nullopt);
  const auto one = ExtractMode::one_entry("a/b", "/t/file");
  EXPECT_EQ(entry_target(one, "a/b", "a/b"), std::filesystem::path("/t/file"));
  // An unwanted name gives no target even when a relative is supplied.
  EXPECT_EQ(entry_target(one, "a/c", "a/c"), std::nullopt);
}

class EntryOutputTest : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

TEST_F(EntryOutputTest, ExtractWritesUnderTheDestinationAndSetsTheTime) {
  const auto mode = ExtractMode::extract(dir_ / "dest");
  std::filesystem::create_directory(dir_ / "dest");
  // The existing file is longer than the new data, so the exact "new" below shows the file was
  // replaced, not written over in place.
  testing::write_file(dir_ / "dest/a/b.txt", "old content, longer than the new one");
  auto output = open_entry_output(mode, "a/b.txt", "a/b.txt");
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->has_value());
  ASSERT_TRUE(write_entry_output(*output, bytes("new")).has_value());
  // Nonzero nanoseconds check that the time is kept below whole seconds.
  const platform::FileTime when = platform::file_time_from_unix(1'600'000'000, 500'000'000);
  ASSERT_TRUE(finish_entry_output(*output, when).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "dest/a/b.txt"), "new");
  const auto info = platform::metadata(dir_ / "dest/a/b.txt");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->modified, when);
}

TEST_F(EntryOutputTest, TestModeWritesNothing) {
  auto output = open_entry_output(ExtractMode::test(), "a", "a");
  ASSERT_TRUE(output.has_value());
  EXPECT_FALSE(output->has_value());
  // Test mode: the open succeeds with an empty output, and each later call passes through.
  EXPECT_TRUE(write_entry_output(*output, bytes("dropped")).has_value());
  EXPECT_TRUE(finish_entry_output(*output, std::nullopt).has_value());
  EXPECT_TRUE(create_entry_folder(ExtractMode::test(), "a/", "a").has_value());
}

TEST_F(EntryOutputTest, OneEntryGoesToTheTargetCreatingItsFolders) {
  // "t/deep" does not exist yet; opening the output has to create it.
  const auto mode = ExtractMode::one_entry("a/b.txt", dir_ / "t/deep/out.txt");
  auto output = open_entry_output(mode, "a/b.txt", "a/b.txt");
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(write_entry_output(*output, bytes("one")).has_value());
  ASSERT_TRUE(finish_entry_output(*output, std::nullopt).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "t/deep/out.txt"), "one");
  // The same mode with another entry name succeeds with no file.
  auto other = open_entry_output(mode, "a/c.txt", "a/c.txt");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

TEST_F(EntryOutputTest, AnAbandonedEntryLeavesNoFile) {
  const auto mode = ExtractMode::extract(dir_ / "dest");
  std::filesystem::create_directory(dir_ / "dest");
  auto output = open_entry_output(mode, "part.bin", "part.bin");
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(write_entry_output(*output, bytes(std::string(100'000, 'x'))).has_value());
  // Abandoning after real data leaves nothing under the name.
  abandon_entry_output(*output);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dest/part.bin"));
}

TEST_F(EntryOutputTest, LinksBelowTheDestinationAreNeverFollowed) {
  const auto mode = ExtractMode::extract(dir_ / "dest");
  std::filesystem::create_directories(dir_ / "dest");
  std::filesystem::create_directories(dir_ / "outside");
  testing::write_file(dir_ / "outside/victim", "keep");
  // One folder link and one file link, both below the destination and pointing outside it.
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "dest/up");
  std::filesystem::create_symlink(dir_ / "outside/victim", dir_ / "dest/file_link");

  // Covers three cases: through the folder link to an existing file, through it to a new file, and
  // a file link in the file's place.
  for (std::string_view name : {"up/victim", "up/new.txt", "file_link"}) {
    auto output = open_entry_output(mode, name, std::string(name));
    ASSERT_FALSE(output.has_value()) << name;
    EXPECT_EQ(output.error(), ArchiveError::unsafe_entry(std::string(name)));
  }
  EXPECT_EQ(create_entry_folder(mode, "up/sub/", "up/sub").error(),
            ArchiveError::unsafe_entry("up/sub/"));
  // Nothing outside the destination was written or created.
  EXPECT_EQ(testing::read_file(dir_ / "outside/victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/sub"));
}

}  // namespace
}  // namespace morvek
