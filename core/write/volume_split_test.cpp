/*
 * Tests that cut a finished archive into numbered volumes. The local split helper opens the
 * archive and the volumes' folder and passes both descriptors to split_open_archive. The fixture
 * writes random bytes to copia.zip in a temporary folder and lists that folder's names in sorted
 * order. The cases check volume sizes, names and rejoined content, progress reports and a clean
 * cancel, and existing names that block or do not block a set. They also check that volumes appear
 * only when all are written and that 7-Zip extracts a split zip from its first volume.
 */
#include "core/write/volume_split.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/common/volumes.h"
#include "platform/file_system.h"
#include "platform/staged_output.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

// For example, 2 * MiB + 1 = 2,097,153 bytes cut at MiB gives two full volumes and a last one of 1
// byte.
constexpr uint64_t MiB = 1024 * 1024;

// Cuts `path` into volumes named after `base` (the archive itself when empty), as the app
// does: through descriptors of the archive and of the volumes' folder.
Result<VolumeList> split(const std::filesystem::path& path, uint64_t volume_size,
                         const ProgressFn& progress = {}, std::filesystem::path base = {}) {
  // With no base, the volumes are named after the archive itself: copia.zip gives copia.zip.001,
  // copia.zip.002 and so on.
  if (base.empty()) base = path;
  auto in = platform::real_file_system().open_input(path);
  auto folder = platform::open_folder_of(base);
  if (!in || !folder) {
    ADD_FAILURE() << "cannot open " << path << " or the folder of " << base;
    // ADD_FAILURE already fails the test, so the cancelled error only fills the return type and is
    // never the point of a check.
    return std::unexpected(ArchiveError::cancelled());
  }
  return split_open_archive(in->fd(), *folder, base, volume_size, progress);
}

class SplitVolumesTest : public ::testing::Test {
 protected:
  std::filesystem::path archive(uint64_t size) {
    // The bytes are kept in content_ so the archive and the rejoined volumes can be compared with
    // them later.
    content_ = testing::random_bytes(size, 3);
    testing::write_file(dir_ / "copia.zip", content_);
    return dir_ / "copia.zip";
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename());
    }
    // Directory order is unspecified; sorting lets tests compare the listing with literal lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempFolder dir_;
  std::string content_;
};

TEST_F(SplitVolumesTest, CutsIntoVolumesOfAtLeastOneMebibyte) {
  struct Case {
    uint64_t archive_size;
    uint64_t volume_size;
    std::vector<uint64_t> sizes;  // empty: not split
  };
  // Sizes 0 and 500,000 both give 1 MiB volumes, so the volume size is raised to at least a
  // mebibyte. An archive of exactly MiB at MiB fits in one volume and is not split; 3 MiB at 2 MiB
  // gives one volume of 2 MiB and one of 1 MiB.
  const Case cases[] = {
      {2 * MiB + 1, MiB, {MiB, MiB, 1}},
      {2 * MiB + 1, 0, {MiB, MiB, 1}},
      {2 * MiB + 1, 500'000, {MiB, MiB, 1}},
      {MiB, MiB, {}},
      {3 * MiB, 2 * MiB, {2 * MiB, MiB}},
  };
  for (const auto& c : cases) {
    const auto path = archive(c.archive_size);
    const auto list = split(path, c.volume_size);
    ASSERT_TRUE(list.has_value());
    // The archive is left as it is, split or not; one that fits in a volume gets none.
    EXPECT_TRUE(testing::read_file(path) == content_);
    if (c.sizes.empty()) {
      EXPECT_EQ(files(), std::vector<std::string>{"copia.zip"});
    }
    // Each round removes its archive and volumes, so the next case's listing sees only its own
    // files.
    std::filesystem::remove(path);
    ASSERT_EQ(list->size(), c.sizes.size());
    if (c.sizes.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < list->size(); ++i) {
      // Volumes are numbered from 1 with a width of 3, so the first is copia.zip.001.
      EXPECT_EQ((*list)[i], volume_path(path, i + 1, 3));
      EXPECT_EQ(std::filesystem::file_size((*list)[i]), c.sizes[i]);
      joined += testing::read_file((*list)[i]);
      std::filesystem::remove((*list)[i]);
    }
    // The volumes, concatenated in order, must rebuild the archive byte for byte.
    EXPECT_TRUE(joined == content_);
  }
}

TEST_F(SplitVolumesTest, ReportsEachBlockAndCancelsCleanly) {
  const auto path = archive(3 * MiB + 5);
  std::vector<std::pair<uint64_t, std::string>> calls;
  auto list = split(path, MiB, [&](uint64_t done, uint64_t total, std::string_view name) {
    EXPECT_EQ(total, 3 * MiB + 5);
    calls.emplace_back(done, std::string(name));
    // The first two calls go on and the third answers no. That call has done at 3 MiB and names
    // copia.zip.003, so the 5-byte fourth volume is never reached.
    return calls.size() < 3;
  });
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), ArchiveError::cancelled());
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, std::string>{3 * MiB, "copia.zip.003"}));
  // The cancel leaves no volume behind and leaves the archive itself untouched.
  EXPECT_EQ(files(), std::vector<std::string>{"copia.zip"});
  EXPECT_EQ(testing::read_file(path), content_);
}

TEST(VolumeNumberWidth, AtLeastThreeDigits) {
  // Counts up to 999 take three digits; 1000 needs four and 12345 needs five.
  const std::pair<uint64_t, size_t> cases[] = {{2, 3}, {999, 3}, {1000, 4}, {12345, 5}};
  for (const auto& [count, width] : cases) EXPECT_EQ(volume_number_width(count), width) << count;
}

TEST_F(SplitVolumesTest, AnOlderSetUnderTheNameIsNeverMixedIn) {
  const auto path = archive(2 * MiB + 1);
  // A name of the set's own width blocks the split even though the new set needs only .001 to
  // .003. The split fails with Io, writes nothing and keeps the stray file.
  testing::write_file(dir_ / "copia.zip.005", "old volume");
  const auto list = split(path, MiB);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), ErrorKind::Io);
  EXPECT_EQ(files(), (std::vector<std::string>{"copia.zip", "copia.zip.005"}));
  EXPECT_EQ(testing::read_file(path), content_);
}

TEST_F(SplitVolumesTest, OnlyNamesOfTheSetsWidthAreInTheWay) {
  const auto path = archive(2 * MiB + 1);
  // Suffixes of eight and four digits do not match a three-digit set, so the split goes ahead
  // beside them and leaves them alone.
  testing::write_file(dir_ / "copia.zip.20240101", "unrelated");
  testing::write_file(dir_ / "copia.zip.0002", "a wider set");
  const auto list = split(path, MiB);
  ASSERT_TRUE(list.has_value()) << error_message(list.error());
  EXPECT_EQ(files(), (std::vector<std::string>{"copia.zip", "copia.zip.0002", "copia.zip.001",
                                               "copia.zip.002", "copia.zip.003",
                                               "copia.zip.20240101"}));
}

TEST_F(SplitVolumesTest, VolumesNamedAfterAnotherBaseGoInPlaceOnlyWhenAllAreWritten) {
  const auto path = archive(2 * MiB + 1);
  std::vector<std::vector<std::string>> seen;
  const auto list = split(path, MiB, [&](uint64_t, uint64_t, std::string_view) {
    // Each report takes a snapshot of the folder; none may show v.zip.001 yet, so the volumes go
    // in place only at the end.
    seen.push_back(files());
    return true;
  }, dir_ / "v.zip");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (VolumeList{dir_ / "v.zip.001", dir_ / "v.zip.002", dir_ / "v.zip.003"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"copia.zip", "v.zip.001", "v.zip.002", "v.zip.003"}));
  ASSERT_FALSE(seen.empty());
  for (const auto& during : seen) {
    EXPECT_EQ(std::count(during.begin(), during.end(), "v.zip.001"), 0);
  }
}

TEST_F(SplitVolumesTest, AVolumeNameTakenMeanwhileIsNotReplaced) {
  const auto path = archive(2 * MiB + 1);
  const auto list = split(path, MiB, [&](uint64_t, uint64_t, std::string_view name) {
    // While .003 is reported, another writer takes copia.zip.002. The split must fail with Io
    // rather than replace it, keep "theirs" and remove its own volumes.
    if (name == "copia.zip.003") testing::write_file(dir_ / "copia.zip.002", "theirs");
    return true;
  });
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), ErrorKind::Io);
  EXPECT_EQ(files(), (std::vector<std::string>{"copia.zip", "copia.zip.002"}));
  EXPECT_EQ(testing::read_file(dir_ / "copia.zip.002"), "theirs");
  EXPECT_EQ(testing::read_file(path), content_);
}

}  // namespace
}  // namespace morvek

namespace morvek {
namespace {

TEST(SplitVolumesInterop, SevenZipExtractsASplitZipFromItsFirstVolume) {
  testing::TempFolder dir;
  const std::string content = testing::random_bytes(2 * MiB + 12'345, 21);
  testing::write_file(dir / "src/data.bin", content);
  // zip -q0 stores data.bin uncompressed, so the 2 MiB + 12,345 bytes plus headers split into
  // three volumes at MiB.
  ASSERT_EQ(testing::run_tool({"zip", "-q0", "../set.zip", "data.bin"}, dir / "src").exit_code, 0);
  const auto volumes = split(dir / "set.zip", MiB);
  ASSERT_TRUE(volumes.has_value());
  ASSERT_EQ(volumes->size(), 3u);
  // 7zz is given only set.zip.001 and must find the other volumes itself; -bd and -bso0 silence
  // its progress and output.
  const auto run = testing::run_tool(
      {"7zz", "x", "-y", "-bd", "-bso0", "-o" + (dir / "out").string(), (dir / "set.zip.001").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(testing::read_file(dir / "out/data.bin"), content);
}

}  // namespace
}  // namespace morvek
