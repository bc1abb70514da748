/*
 * Tests OutputFile and its free helpers against real files in a temporary folder made for each
 * test, then reads the results back with the testing helpers. Small buffers of 4 and 16 bytes are
 * chosen so that writes, skips and seeks cross the buffer's edge.
 */
#include "platform/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_system.h"
#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

// Views the text as bytes without copying it; the span is valid only while the text is.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class OutputFileTest : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

TEST_F(OutputFileTest, WritesOfEverySizeArriveInOrder) {
  const std::string big = testing::random_bytes(20'000);
  // With a buffer of 16, "abc" is buffered, the 20000 bytes flush it and go straight through, the
  // 16-byte write fills the empty buffer exactly, and "xyz" flushes those 16 before it is
  // buffered.
  auto file = OutputFile::create(dir_ / "out", CreateMode::Truncate, 0644, 16);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write(bytes("abc")).has_value());
  ASSERT_TRUE(file->write(bytes(big)).has_value());  // larger than the buffer
  ASSERT_TRUE(file->write(bytes("0123456789abcdef")).has_value());  // exactly the buffer
  ASSERT_TRUE(file->write(bytes("xyz")).has_value());
  ASSERT_TRUE(file->write(std::span<const uint8_t>()).has_value());  // empty, null data
  // The empty write adds nothing to written().
  EXPECT_EQ(file->written(), 3 + big.size() + 16 + 3);
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(testing::read_file(dir_ / "out"), "abc" + big + "0123456789abcdefxyz");
}

// Skipped bytes read as zeros wherever the skip falls: between buffered writes, before a
// write larger than the buffer, several in a row, and at the very end of the file.
TEST_F(OutputFileTest, SkippedBytesReadAsZeros) {
  const std::string big = testing::random_bytes(100);
  // The file reaches 3+5+2+3+4+100+7 = 124 bytes. Each skip becomes a gap at the next flush, the
  // two skips in a row form one gap of 7, and the last skip is closed by the flush inside close(),
  // which grows the file with ftruncate.
  auto file = OutputFile::create(dir_ / "out", CreateMode::Truncate, 0644, 16);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write(bytes("abc")).has_value());
  ASSERT_TRUE(file->skip(5).has_value());
  ASSERT_TRUE(file->write(bytes("de")).has_value());
  ASSERT_TRUE(file->skip(3).has_value());
  ASSERT_TRUE(file->skip(4).has_value());
  ASSERT_TRUE(file->write(bytes(big)).has_value());
  ASSERT_TRUE(file->skip(7).has_value());
  EXPECT_EQ(file->position(), 3 + 5 + 2 + 7 + big.size() + 7);
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(testing::read_file(dir_ / "out"), "abc" + std::string(5, '\0') + "de" +
                                                  std::string(7, '\0') + big + std::string(7, '\0'));
}

// The length is set at once without moving the write position: writes, skips and copies
// go on from where they were, the file keeps that length at close, and its new part takes
// no disk space. A length past the largest offset is refused, naming the output.
TEST_F(OutputFileTest, LengthIsSetAtOnceAndCopiesLandAtThePosition) {
  // kLength is 1 GiB; set_length makes it the file size at once, while only 7002 bytes are ever
  // written.
  constexpr uint64_t kLength = uint64_t{1} << 30;
  const std::string source = testing::random_bytes(10'000, 3);
  testing::write_file(dir_ / "in", source);
  auto in = real_file_system().open_input(dir_ / "in");
  ASSERT_TRUE(in.has_value());
  auto file = OutputFile::create(dir_ / "out", CreateMode::Truncate, 0644, 16);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write(bytes("abc")).has_value());
  ASSERT_TRUE(file->set_length(kLength).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir_ / "out"), kLength);
  EXPECT_EQ(file->position(), 3u);
  ASSERT_TRUE(file->write(bytes("de")).has_value());
  ASSERT_TRUE(file->skip(995).has_value());
  // The skip leaves a gap up to offset 1000 that lies inside the file's length, so close_gap only
  // moves the offset and the copy lands at 1000.
  EXPECT_EQ(file->copy_from(*in, 2'000, 5'000), 5'000u);
  // The input holds 10000 bytes, so only 1000 remain from offset 9000.
  EXPECT_EQ(file->copy_from(*in, 9'000, 5'000), 1'000u);  // the input ends first
  EXPECT_EQ(file->position(), 1'000u + 6'000u);
  ASSERT_TRUE(file->write(bytes("fg")).has_value());
  ASSERT_TRUE(file->close().has_value());

  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "out").c_str(), &st), 0);
  // create() leaves cut_at_close_ false, so close() does not cut the file back to its 7002 written
  // bytes.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kLength);
  const std::string head = testing::read_file_part(dir_ / "out", 0, 7'002);
  EXPECT_TRUE(head == "abcde" + std::string(995, '\0') + source.substr(2'000, 5'000) +
                          source.substr(9'000) + "fg");
  EXPECT_EQ(testing::read_file_part(dir_ / "out", kLength - 3, 3), std::string(3, '\0'));

  auto refused = OutputFile::create(dir_ / "far", CreateMode::Truncate);
  ASSERT_TRUE(refused.has_value());
  refused->name_errors_after("/shown/far");
  // 1 << 63 is past the largest off_t, so set_length refuses it with EFBIG before any system call,
  // and the error names the shown path.
  const auto too_long = refused->set_length(uint64_t{1} << 63);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), IoError::from_errno(EFBIG).at("/shown/far"));
}

TEST_F(OutputFileTest, TruncateReplacesAndExclusiveRefuses) {
  testing::write_file(dir_ / "old", "old content that is longer");
  auto replaced = OutputFile::create(dir_ / "old", CreateMode::Truncate);
  ASSERT_TRUE(replaced.has_value());
  ASSERT_TRUE(replaced->write(bytes("new")).has_value());
  ASSERT_TRUE(replaced->close().has_value());
  EXPECT_EQ(testing::read_file(dir_ / "old"), "new");

  // Exclusive creation fails on the name that Truncate has just written, and the file keeps its
  // content.
  auto refused = OutputFile::create(dir_ / "old", CreateMode::Exclusive);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), EEXIST);
  EXPECT_EQ(testing::read_file(dir_ / "old"), "new");
}

TEST_F(OutputFileTest, ALinkInThePlaceOfTheOutputIsNotFollowed) {
  testing::write_file(dir_ / "target", "keep");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link");
  // O_NOFOLLOW makes the open fail on the link itself, so the target keeps its content.
  EXPECT_FALSE(OutputFile::create(dir_ / "link", CreateMode::Truncate).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "target"), "keep");
}

TEST_F(OutputFileTest, DiscardDropsWhatIsBuffered) {
  {
    auto file = OutputFile::create(dir_ / "out", CreateMode::Exclusive);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(bytes("buffered")).has_value());
  }
  EXPECT_EQ(testing::read_file(dir_ / "out"), "");
}

TEST_F(OutputFileTest, UniqueNamesNeverCollide) {
  auto a = OutputFile::create_unique(dir_.path(), "set.zip.uniendo-");
  auto b = OutputFile::create_unique(dir_.path(), "set.zip.uniendo-");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Each call gets its own name because mkostemp creates the file exclusively.
  EXPECT_NE(a->path(), b->path());
  EXPECT_TRUE(a->path().filename().string().starts_with("set.zip.uniendo-"));
  EXPECT_EQ(a->path().parent_path(), dir_.path());
}

TEST_F(OutputFileTest, CreateFoldersMakesEveryLevel) {
  ASSERT_TRUE(create_folders(dir_ / "a/b/c").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a/b/c"));
  testing::write_file(dir_ / "file", "x");
  // "file" is a regular file, so no folder can be made beneath it.
  EXPECT_FALSE(create_folders(dir_ / "file/sub").has_value());
}

TEST_F(OutputFileTest, SeekWritesOverAndCloseCutsWhatLiesBeyond) {
  auto file = OutputFile::create(dir_ / "out", CreateMode::Truncate, 0644, 4);
  ASSERT_TRUE(file.has_value());
  // 20 bytes with a 4-byte buffer go straight to the descriptor.
  ASSERT_TRUE(file->write(bytes("header+old directory")).has_value());
  EXPECT_EQ(file->position(), 20u);
  ASSERT_TRUE(file->seek(7).has_value());
  ASSERT_TRUE(file->write(bytes("new")).has_value());
  EXPECT_EQ(file->position(), 10u);
  // The seek set cut_at_close_, so close() cuts the file at 10 and the rest of the old text is
  // gone.
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(testing::read_file(dir_ / "out"), "header+new");

  // An existing file is written from its start and cut where the writes end.
  auto existing = OutputFile::open_existing(dir_ / "out", 0);
  ASSERT_TRUE(existing.has_value());
  // The buffer size of 0 asked for above becomes 1 byte in adopt(), so these 4 bytes go straight
  // through.
  ASSERT_TRUE(existing->write(bytes("HEAD")).has_value());
  ASSERT_TRUE(existing->close().has_value());
  EXPECT_EQ(testing::read_file(dir_ / "out"), "HEAD");
  // Without O_CREAT, opening a missing file fails.
  EXPECT_FALSE(OutputFile::open_existing(dir_ / "missing").has_value());
}

TEST_F(OutputFileTest, SameFile) {
  testing::write_file(dir_ / "tesis.txt", "text");
  testing::write_file(dir_ / "otra.txt", "text");
  // A hard link shares the inode, and the symbolic link is followed by stat.
  std::filesystem::create_hard_link(dir_ / "tesis.txt", dir_ / "duro.zip");
  std::filesystem::create_symlink(dir_ / "tesis.txt", dir_ / "enlace.zip");
  struct Case {
    const char* other;
    bool same;
  };
  // otra.txt has the same content but another inode, and falta.zip does not exist, so both answer
  // false.
  for (const Case c : {Case{"duro.zip", true}, Case{"enlace.zip", true}, Case{"tesis.txt", true},
                       Case{"otra.txt", false}, Case{"falta.zip", false}}) {
    EXPECT_EQ(is_same_file(dir_ / "tesis.txt", dir_ / c.other), c.same) << c.other;
  }
}

}  // namespace
}  // namespace morvek::platform
