/*
 * Tests the private temporary folder with TMPDIR pointed at a scratch folder, so its path is known
 * in advance. It checks the 0700 mode, the tightening of an existing open folder, the refusal of a
 * link or a file in its place, and the sub-folder rules.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

class PrivateTempDir : public ::testing::Test {
 protected:
  // TMPDIR is saved here and put back in TearDown, so later tests in the process see the old
  // value.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    ::setenv("TMPDIR", base_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::filesystem::path expected() const {
    return base_ / ("Morvek-" + std::to_string(::geteuid()));
  }
  // lstat reports a link as itself rather than its target; the mask keeps only the permission and
  // special bits.
  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  testing::TempFolder base_;
  std::optional<std::string> saved_;
};

TEST_F(PrivateTempDir, IsCreatedClosedToOthers) {
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_EQ(*dir, expected());
  EXPECT_EQ(mode_of(*dir), 0700u);
  // A second call finds it and agrees.
  EXPECT_EQ(private_temp_dir().value(), *dir);
}

TEST_F(PrivateTempDir, AnExistingOpenFolderIsClosed) {
  std::filesystem::create_directory(expected());
  ::chmod(expected().c_str(), 0777);
  ASSERT_TRUE(private_temp_dir().has_value());
  EXPECT_EQ(mode_of(expected()), 0700u);
}

TEST_F(PrivateTempDir, ALinkInItsPlaceIsRefused) {
  std::filesystem::create_directory(base_ / "elsewhere");
  std::filesystem::create_directory_symlink(base_ / "elsewhere", expected());
  auto dir = private_temp_dir();
  ASSERT_FALSE(dir.has_value());
  // O_NOFOLLOW fails on the link, and that is reported as PermissionDenied rather than the
  // system's error.
  EXPECT_EQ(dir.error().kind(), IoErrorKind::PermissionDenied);
}

TEST_F(PrivateTempDir, AFileInItsPlaceIsRefused) {
  testing::write_file(expected(), "x");
  EXPECT_FALSE(private_temp_dir().has_value());
}

TEST_F(PrivateTempDir, SubfoldersArePrivateToo) {
  auto sub = open_private_temp_subdir("volumenes");
  ASSERT_TRUE(sub.has_value()) << sub.error().text();
  EXPECT_EQ(sub->path, expected() / "volumenes");
  EXPECT_EQ(mode_of(sub->path), 0700u);
  EXPECT_TRUE(sub->made);
  EXPECT_EQ(identity_of(sub->path), sub->identity);
  auto again = open_private_temp_subdir("volumenes");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The second call finds the folder through EEXIST, so `made` stays false.
  EXPECT_FALSE(again->made);
  // Each bad name is refused before anything is created.
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(open_private_temp_subdir(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace morvek::platform
