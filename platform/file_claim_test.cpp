/*
 * Tests FileClaim::take and check_unchanged on a real file in a temporary folder. One claim shuts
 * out the next until it ends or the path is renamed over. Each kind of change made after a claim
 * is caught by comparing device, inode, size and modification time. Only an existing regular file
 * can be claimed, and a FIFO is refused without the test hanging.
 */
#include "platform/file_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "platform/file_system.h"

#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

namespace fs = std::filesystem;

class FileClaimTest : public ::testing::Test {
 protected:
  fs::path archive() const { return dir_ / "a.zip"; }
  // Each test starts from a.zip holding the nine bytes "contenido".
  void SetUp() override { testing::write_file(archive(), "contenido"); }
  // Builds the whole text expected of an error that names `path`, so the tests compare full
  // messages, prefix included.
  std::string text_at(const fs::path& path, std::string_view why) const {
    return "IO error for operation on " + path.string() + ": " + std::string(why);
  }
  testing::TempFolder dir_;
};

TEST_F(FileClaimTest, ASecondClaimIsRefusedUntilTheFirstEnds) {
  auto first = FileClaim::take(archive());
  ASSERT_TRUE(first.has_value()) << first.error().text();

  // Refused even though the same thread holds the first claim: each take opens its own descriptor,
  // and flock locks on separate descriptors conflict.
  auto second = FileClaim::take(archive());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), IoErrorKind::HeldOpen);
  EXPECT_EQ(second.error().text(),
            text_at(archive(), "otra operación está modificando el archivo"));

  // The holder puts its result in place: the path names a file nobody holds.
  testing::write_file(dir_ / "nuevo", "resultado");
  // From here `first` still locks the old inode, which no path names any more, so it no longer
  // stands in the way.
  fs::rename(dir_ / "nuevo", archive());
  {
    auto after_rename = FileClaim::take(archive());
    ASSERT_TRUE(after_rename.has_value()) << after_rename.error().text();
    struct stat named{};
    ASSERT_EQ(::stat(archive().c_str(), &named), 0);
    EXPECT_EQ(after_rename->version().inode, named.st_ino);
    // "resultado" is also nine bytes, like "contenido", so it is the inode check above that shows
    // the claim landed on the new file.
    EXPECT_EQ(after_rename->version().size, 9u);
    EXPECT_FALSE(FileClaim::take(archive()).has_value());
  }
  // Ending a claim lets the next one in.
  EXPECT_TRUE(FileClaim::take(archive()).has_value());
}

TEST_F(FileClaimTest, CheckUnchangedTellsEveryChangeOfTheClaimedPath) {
  const std::string changed = text_at(archive(), "el archivo cambió mientras se editaba");
  struct Case {
    const char* what;
    std::function<void()> change;
    bool still_same;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, true},
      {"read", [&] { (void)testing::read_file(archive()); }, true},
      {"appended to",
       [&] {
         std::FILE* f = std::fopen(archive().c_str(), "ab");
         std::fputs("!", f);
         std::fclose(f);
       },
       false},
      {"rewritten with the same size at another time",
       [&] {
         testing::write_file(archive(), "CONTENIDO");
         // The content keeps its nine bytes, so only the modification time, set here to 1e9 s and
         // 5 ns with the access time left as it is, can show the change.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, archive().c_str(), times, 0), 0);
       },
       false},
      {"replaced by a copy with the same content and time",
       [&] {
         fs::copy_file(archive(), dir_ / "copia");
         struct stat old{};
         ASSERT_EQ(::stat(archive().c_str(), &old), 0);
         // The copy takes the original's times and has the same size, which leaves the inode as
         // the only difference check_unchanged can see.
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "copia").c_str(), times, 0), 0);
         fs::rename(dir_ / "copia", archive());
       },
       false},
      {"removed", [&] { fs::remove(archive()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh write and a new claim; the previous case's claim ended with
    // its loop iteration.
    testing::write_file(archive(), "contenido");
    const auto claim = FileClaim::take(archive());
    ASSERT_TRUE(claim.has_value()) << claim.error().text();
    c.change();
    const auto checked = claim->check_unchanged();
    EXPECT_EQ(checked.has_value(), c.still_same);
    if (!checked) {
      EXPECT_EQ(checked.error().text(), changed);
    }
  }
}

TEST_F(FileClaimTest, OnlyAnExistingRegularFileIsClaimed) {
  fs::create_directory(dir_ / "carpeta.zip");
  ASSERT_EQ(::mkfifo((dir_ / "tubo.zip").c_str(), 0644), 0);  // never opened blocking
  struct Case {
    fs::path path;
    IoErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {dir_ / "falta.zip", IoErrorKind::NotFound,
       text_at(dir_ / "falta.zip", IoError::from_errno(ENOENT).text())},
      {dir_ / "carpeta.zip", IoErrorKind::PermissionDenied,
       not_a_regular_file(dir_ / "carpeta.zip").text()},
      {dir_ / "tubo.zip", IoErrorKind::PermissionDenied,
       not_a_regular_file(dir_ / "tubo.zip").text()},
  };
  // A folder and a FIFO both open for reading, so they are refused by the fstat check, with kind
  // PermissionDenied from not_a_regular_file; a missing file fails at open with the system's
  // ENOENT text.
  for (const Case& c : cases) {
    const auto claim = FileClaim::take(c.path);
    ASSERT_FALSE(claim.has_value()) << c.path;
    EXPECT_EQ(claim.error().kind(), c.kind) << c.path;
    EXPECT_EQ(claim.error().text(), c.text) << c.path;
  }
}

}  // namespace
}  // namespace morvek::platform
