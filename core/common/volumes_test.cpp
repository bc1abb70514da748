/*
 * Tests volume naming, the FNV-1a hash and the joining of volume sets. The join tests point TMPDIR
 * at dir_/tmp, so the private cache and anything a failed join leaves behind land where the test
 * can inspect them. The old value is restored afterwards.
 */
#include "core/common/volumes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/path_text.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

TEST(VolumePath, PadsToTheWidth) {
  struct Case {
    std::string_view path;
    uint64_t k;
    size_t width;
    std::string_view expected;
  };
  // 1234 at width 3 shows that a number is never cut. "/" has no file name, so "archivo" names the
  // volume and the root holds it.
  const Case cases[] = {
      {"/d/copia.zip", 1, 3, "/d/copia.zip.001"},   {"/d/copia.zip", 12, 3, "/d/copia.zip.012"},
      {"/d/copia.zip", 1000, 4, "/d/copia.zip.1000"}, {"/d/copia.zip", 1234, 3, "/d/copia.zip.1234"},
      {"copia.zip", 2, 4, "copia.zip.0002"},         {"/", 1, 3, "/archivo.001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volume_path(std::string(c.path), c.k, c.width).native(), c.expected) << c.path;
  }
}

TEST(Fnv1a64, PublishedVectors) {
  const auto hash = [](std::string_view s) {
    return fnv1a64({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  // Empty input returns the starting value unchanged.
  EXPECT_EQ(hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(hash("foobar"), 0x85944171f73967e8ULL);
}

class JoinVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old TMPDIR is kept so that TearDown can restore it, or unset the variable when there was
    // none.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    std::filesystem::create_directory(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // Volumes named "<base>.<number>" holding the given parts.
  void make_set(const std::string& base, const std::vector<std::string>& parts, size_t width = 3,
                uint64_t first = 1) {
    for (size_t i = 0; i < parts.size(); ++i) {
      // The names come from volume_path itself, so they match what join_volumes looks for at the
      // same width.
      testing::write_file(volume_path(dir_ / base, first + i, width), parts[i]);
    }
  }
  std::vector<std::filesystem::path> leftovers(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      // Temporary join files carry "uniendo" in their names, as passed to TemporaryFile::create,
      // so any match means a join left its temporary file behind.
      if (e.path().filename().string().find(".uniendo") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  testing::TempFolder dir_;
  std::optional<std::string> saved_;
};

TEST_F(JoinVolumesTest, ConcatenatesFromVolumeOneWhateverVolumeWasGiven) {
  make_set("copia.zip", {"AAA", "BBBB", "C"});
  int calls = 0;
  uint64_t last_done = 0, last_total = 0;
  const ProgressFn progress = [&](uint64_t done, uint64_t total, std::string_view) {
    ++calls;
    last_done = done;
    last_total = total;
    return true;
  };
  // Volume 3 is given, but the join starts at volume 1: 3 + 4 + 1 = 8 bytes. Each volume is
  // smaller than a block, so there is one progress call per volume.
  const auto joined = join_volumes(dir_ / "copia.zip.003", progress);
  ASSERT_TRUE(joined.has_value()) << error_message(joined.error());
  EXPECT_EQ(testing::read_file(*joined), "AAABBBBC");
  EXPECT_EQ(joined->filename(), "copia.zip");
  // The joined file sits in volumenes/<key>/, two levels below the cache folder.
  EXPECT_EQ(joined->parent_path().parent_path().filename(), "volumenes");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(last_done, 8u);
  EXPECT_EQ(last_total, 8u);

  // A second join of the unchanged set is served from the cache without progress.
  calls = 0;
  const auto again = join_volumes(dir_ / "copia.zip.003", progress);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *joined);
  // The cached file already has the total size of 8, so it is returned before any volume is
  // opened.
  EXPECT_EQ(calls, 0);
}

TEST_F(JoinVolumesTest, AChangedVolumeIsJoinedAgain) {
  make_set("copia.zip", {"AAA", "BBB"});
  const auto first = join_volumes(dir_ / "copia.zip.001");
  ASSERT_TRUE(first.has_value());
  // Same sizes, other content and time: the cache must not serve the old bytes.
  testing::write_file(dir_ / "copia.zip.002", "XYZ");
  std::filesystem::last_write_time(dir_ / "copia.zip.002",
                                   std::filesystem::file_time_type::clock::now() +
                                       std::chrono::hours(1));
  const auto second = join_volumes(dir_ / "copia.zip.001");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(testing::read_file(*second), "AAAXYZ");
}

TEST_F(JoinVolumesTest, WidthComesFromTheGivenName) {
  make_set("a.zip", {"12", "34"}, 4);
  const auto joined = join_volumes(dir_ / "a.zip.0001");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(testing::read_file(*joined), "1234");
  // Giving ".001" sets width 3, so "a.zip.001" is looked for, found missing, and reported under
  // the given path.
  EXPECT_EQ(join_volumes(dir_ / "a.zip.001").error(),
            ArchiveError::path_not_found(dir_ / "a.zip.001"));
}

TEST_F(JoinVolumesTest, IncompleteSetsAreRefused) {
  // The set starts at volume 2, so volume 1 is missing and the error names the given path.
  make_set("sin_uno.zip", {"b", "c"}, 3, 2);
  EXPECT_EQ(join_volumes(dir_ / "sin_uno.zip.003").error(),
            ArchiveError::path_not_found(dir_ / "sin_uno.zip.003"));

  make_set("hueco.zip", {"a", "b"});
  // 001 and 002 are found, but 004 lies past the gap, so the error names 003.
  testing::write_file(dir_ / "hueco.zip.004", "d");
  EXPECT_EQ(join_volumes(dir_ / "hueco.zip.001").error(),
            ArchiveError::path_not_found(dir_ / "hueco.zip.003"));

  // A name with no number is no volume name, so the result is unsupported rather than not found.
  EXPECT_EQ(join_volumes(dir_ / "copia.zip").error(),
            ArchiveError::unsupported(platform::path_text(dir_ / "copia.zip")));
}

TEST_F(JoinVolumesTest, NamesOfAnotherWidthAreNoPartOfTheSet) {
  make_set("v.zip", {"AAA", "BBBB", "C"});
  // The eight-digit name has another width, so existing_volumes at width 3 ignores it and sees no
  // gap.
  testing::write_file(dir_ / "v.zip.20240101", "unrelated");
  const auto joined = join_volumes(dir_ / "v.zip.001");
  ASSERT_TRUE(joined.has_value()) << error_message(joined.error());
  EXPECT_EQ(testing::read_file(*joined), "AAABBBBC");
}

TEST_F(JoinVolumesTest, ExistingVolumeSetTellsWhetherANameIsTaken) {
  struct Case {
    const char* base;
    std::vector<std::string> present;
    std::string found;  // empty: none
  };
  // Each case uses its own base, because files stay in dir_ from one case to the next. For e.zip,
  // widths 8 and 2 and non-digits never match, and the four-digit volume 2 has no volume 1.
  const std::vector<Case> cases = {
      {"a.zip", {}, ""},
      {"b.zip", {"b.zip.001"}, "b.zip.001"},
      {"c.zip", {"c.zip.002"}, "c.zip.002"},
      {"d.zip", {"d.zip.0001", "d.zip.0002"}, "d.zip.0001"},
      {"e.zip", {"e.zip.20240101", "e.zip.0002", "e.zip.01", "e.zip.abc"}, ""},
      {"f.zip", {"f.zip"}, ""},
  };
  for (const Case& c : cases) {
    for (const auto& name : c.present) testing::write_file(dir_ / name, "x");
    const auto found = existing_volume_set(dir_ / c.base);
    EXPECT_EQ(found ? found->filename().string() : "", c.found) << c.base;
  }
}

TEST_F(JoinVolumesTest, CancellingLeavesNoTemporaryOrFinalFile) {
  // The 3 MB first volume takes three blocks. The callback says yes on the first block and no on
  // the second, so the join is cancelled partway through a volume.
  make_set("copia.zip", {std::string(3 * 1024 * 1024, 'a'), "tail"});
  int calls = 0;
  const auto joined = join_volumes(dir_ / "copia.zip.001",
                                   [&](uint64_t, uint64_t, std::string_view) { return ++calls < 2; });
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), ArchiveError::cancelled());
  EXPECT_TRUE(leftovers(dir_ / "tmp").empty());
  // No regular file remains anywhere under the cache, neither the temporary file nor a joined file
  // under the final name.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "tmp")) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

}  // namespace
}  // namespace morvek
