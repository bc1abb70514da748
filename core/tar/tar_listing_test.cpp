/*
 * Tests list_tar, list_single_stream and the naming and time helpers of tar_input against small
 * archives written into a temporary folder, some of them built by running the system tar.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/codec/stream_codec_test_util.h"
#include "core/tar/tar_input.h"
#include "core/tar/tar_listing.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using morvek::testing::quoted;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using morvek::testing::write_file;

TEST(ListTar, FilesAndFoldersOnlyWithSizesAndTimes) {
  TempFolder dir;
  write_file(dir / "src" / "docs" / "a.txt", "12345");
  ASSERT_EQ(run_tool("cd " + quoted(dir / "src") + " && ln -s docs/a.txt lnk && "
                     "touch -h -d '2010-01-01 00:00:00 UTC' docs/a.txt docs lnk && "
                     "tar -czf ../l.tar.gz docs lnk"),
            0);
  // The symbolic link lnk is left out because list_tar keeps only regular files and folders, and
  // tar names the folder "docs/".
  const auto entries = list_tar(dir / "l.tar.gz", {}).value().entries;
  // 1'262'304'000 seconds after 1970 is 2010-01-01 00:00:00 UTC, the time touch set.
  const auto time = unix_seconds_to_file_time(1'262'304'000);
  const std::vector<ArchiveEntryInfo> expected = {
      {.name = "docs/", .size = 0, .is_dir = true, .encrypted = false, .modified = time},
      {.name = "docs/a.txt", .size = 5, .is_dir = false, .encrypted = false, .modified = time},
  };
  EXPECT_EQ(entries, expected);
  // A missing plain tar fails when the file is opened, which gives Io.
  EXPECT_EQ(list_tar(dir / "missing.tar", {}).error().kind(), ErrorKind::Io);
}

TEST(ListSingleStream, GzipSizeComesFromTheTrailer) {
  TempFolder dir;
  // Ten bytes whose last four say 1234: only the trailer is looked at.
  write_file(dir / "photo.jpg.gz", std::string("\x1f\x8b\x08\x00\x00\x00\xd2\x04\x00\x00", 10));
  write_file(dir / "short.gz", "abc");
  write_file(dir / "data.xz", "not even read");
  struct Case {
    const char* archive;
    const char* name;
    uint64_t size;
  };
  for (const Case& c : {Case{"photo.jpg.gz", "photo.jpg", 1234}, Case{"short.gz", "short", 0},
                        Case{"data.xz", "data", 0}, Case{"missing.bz2", "missing", 0}}) {
    const auto entries = list_single_stream(dir / c.archive, {}).value().entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
    EXPECT_EQ(entries[0].size, c.size);
    EXPECT_FALSE(entries[0].is_dir);
    EXPECT_FALSE(entries[0].modified.has_value());
  }
  // A missing gzip fails because gzip_trailer_size opens it.
  EXPECT_EQ(list_single_stream(dir / "missing.gz", {}).error().kind(), ErrorKind::Io);
  EXPECT_EQ(list_single_stream(dir / "x.zip", {}).error().kind(), ErrorKind::Unsupported);
}

TEST(StreamNames, StemOrArchivo) {
  EXPECT_EQ(stream_entry_name("/d/notes.txt.gz"), "notes.txt");
  // ".gz" has an empty stem and "/" has no file name, so both fall back to "archivo".
  EXPECT_EQ(stream_entry_name("/d/.gz"), "archivo");
  EXPECT_EQ(stream_entry_name("/"), "archivo");
  EXPECT_EQ(stream_codec_of("x.tar.zst").value(), StreamCodec::Zstd);
  EXPECT_EQ(stream_codec_of("x.tar").error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(unix_seconds_to_file_time(0), platform::FileTime{116'444'736'000'000'000});
  // Adding the epoch offset to this many negative ticks still gives a negative sum, so the result
  // is none.
  EXPECT_FALSE(unix_seconds_to_file_time(-12'000'000'000).has_value());  // before 1601
}

TEST(TarEntryName, InvalidUtf8IsRefusedAndBackslashesTurn) {
  tar::TarEntry entry;
  entry.name = "dir\\file.txt";
  // Backslashes become '/'.
  EXPECT_EQ(tar_entry_name(entry).value(), "dir/file.txt");
  entry.name = "bad\xff.txt";
  const auto refused = tar_entry_name(entry);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(refused.error().detail().starts_with("only Unicode paths are supported on Windows: "));
}

}  // namespace
}  // namespace morvek
