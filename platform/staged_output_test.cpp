/*
 * Tests StagedOutput in a scratch folder. A commit replaces the final file and keeps its
 * permission bits. Dropping or abandoning leaves the old file and no temporary. An unwritable
 * target is refused before anything is made. A temporary name that now holds a link or another
 * file is neither renamed into place nor removed. Each test compares the folder's whole listing
 * through names(), so a temporary left behind shows up.
 */
#include "platform/staged_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

namespace fs = std::filesystem;

// Views the characters as bytes for OutputFile::write without copying them; the view is only good
// while `text` is.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class StagedOutputTest : public ::testing::Test {
 protected:
  // Sorted, so comparing with an expected vector does not depend on the order the folder lists its
  // entries in.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(dir_.path())) out.push_back(item.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempFolder dir_;
};

TEST_F(StagedOutputTest, CommitReplacesAndKeepsThePermissions) {
  testing::write_file(dir_ / "informe.zip", "old archive");
  ASSERT_EQ(::chmod((dir_ / "informe.zip").c_str(), 0640), 0);
  auto staged = StagedOutput::create(dir_ / "informe.zip");
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->temp_path().parent_path(), dir_.path());
  // The temporary sits in the final file's own folder, under the final name plus a dot, so the
  // commit is a rename within one folder.
  EXPECT_TRUE(staged->temp_path().filename().string().starts_with("informe.zip."));
  ASSERT_TRUE(staged->file().write(bytes("new archive")).has_value());
  // Until the commit the old file is whole.
  EXPECT_EQ(testing::read_file(dir_ / "informe.zip"), "old archive");
  ASSERT_TRUE(staged->commit().has_value());
  EXPECT_EQ(testing::read_file(dir_ / "informe.zip"), "new archive");
  // The old file was made 0640, which is owner read and write plus group read; the replacement
  // keeps that instead of 0644.
  EXPECT_EQ(fs::status(dir_ / "informe.zip").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names(), std::vector<std::string>{"informe.zip"});
}

TEST_F(StagedOutputTest, DroppedOrFailedCommitsLeaveTheOldFileAndNoTemporary) {
  testing::write_file(dir_ / "a.zip", "keep me");
  {
    auto staged = StagedOutput::create(dir_ / "a.zip");
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(staged->file().write(bytes("half")).has_value());
  }
  EXPECT_EQ(testing::read_file(dir_ / "a.zip"), "keep me");
  EXPECT_EQ(names(), std::vector<std::string>{"a.zip"});

  // A new name that someone takes meanwhile is not replaced by KeepExisting.
  auto staged = StagedOutput::create(dir_ / "v.zip.001");
  ASSERT_TRUE(staged.has_value());
  // The name is taken after create() and before the commit. So only the KeepExisting rename meets
  // it, failing with EEXIST, and abandon() then removes the temporary alone.
  testing::write_file(dir_ / "v.zip.001", "theirs");
  const auto committed = staged->commit(StagedOutput::Commit::KeepExisting);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().code(), EEXIST);
  staged->abandon();
  EXPECT_EQ(testing::read_file(dir_ / "v.zip.001"), "theirs");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.zip", "v.zip.001"}));
}

TEST_F(StagedOutputTest, AFileThatMayNotBeWrittenIsRefused) {
  testing::write_file(dir_ / "solo_lectura.zip", "read only");
  ASSERT_EQ(::chmod((dir_ / "solo_lectura.zip").c_str(), 0444), 0);
  // Root may write anything: the check runs as another user then.
  testing::write_file(dir_ / "escribible.zip", "writable");
  ASSERT_EQ(::chmod((dir_ / "escribible.zip").c_str(), 0666), 0);
  // Running as root, the write check would pass even for the 0444 file. So both checks run under
  // another effective uid, with the folder opened to everyone. Root is restored before any result
  // is asserted.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const auto control = check_output_target(dir_ / "escribible.zip");
  const auto staged = StagedOutput::create(dir_ / "solo_lectura.zip");
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  // When even the 0666 file is refused, that user cannot reach the folder at all, and the refusal
  // below would prove nothing.
  if (!control) GTEST_SKIP() << "the test folder is out of reach of another user";
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(testing::read_file(dir_ / "solo_lectura.zip"), "read only");
  // The refusal comes before any temporary file is made.
  EXPECT_EQ(names(), (std::vector<std::string>{"escribible.zip", "solo_lectura.zip"}));
}

// Whoever may write in the output's folder may put something else under the temporary
// name while the file is written: it is never renamed into place, nor removed.
TEST_F(StagedOutputTest, ATemporaryNameThatNoLongerHoldsTheFileIsLeftAlone) {
  struct Case {
    const char* label;
    void (*swap)(const fs::path& temp, const fs::path& secret);
  };
  const Case cases[] = {
      {"a link to another file",
       [](const fs::path& temp, const fs::path& secret) { fs::create_symlink(secret, temp); }},
      {"another file", [](const fs::path& temp, const fs::path&) { testing::write_file(temp, "ajeno"); }},
  };
  testing::write_file(dir_ / "secreto", "privado");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_file(dir_ / "salida.zip", "old archive");
    auto staged = StagedOutput::create(dir_ / "salida.zip");
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(staged->file().write(bytes("new archive")).has_value());
    const fs::path temp = staged->temp_path();
    // Moving the real temporary aside frees its name; what was written stays under "apartado" and
    // behind the held descriptor.
    fs::rename(temp, dir_ / "apartado");
    c.swap(temp, dir_ / "secreto");

    const auto committed = staged->commit();
    ASSERT_FALSE(committed.has_value());
    // The error names the temporary path, not the final one.
    EXPECT_EQ(committed.error().text(),
              "IO error for operation on " + temp.string() + ": el archivo temporal fue reemplazado");
    staged->abandon();
    EXPECT_EQ(fs::symlink_status(dir_ / "salida.zip").type(), fs::file_type::regular);
    EXPECT_EQ(testing::read_file(dir_ / "salida.zip"), "old archive");
    EXPECT_TRUE(fs::is_symlink(temp) || testing::read_file(temp) == "ajeno");
    EXPECT_EQ(testing::read_file(dir_ / "secreto"), "privado");
    // What was written is still reached through the descriptor held.
    const auto size = staged->temporary().size();
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, 11u);
    fs::remove(temp);
    fs::remove(dir_ / "apartado");
  }
}

}  // namespace
}  // namespace morvek::platform
