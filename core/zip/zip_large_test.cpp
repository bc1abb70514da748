// ZIP64 in both directions at full size: more than 65,535 entries, and an entry over
// 4 GiB made from a sparse file. Slow: several GiB go through Deflate.
#include <gtest/gtest.h>

#include <array>

#include "core/zip/archive_writer.h"
#include "core/zip/zip_reader.h"
#include "core/zip/zip_test_support.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::zip {
namespace {

using morvek::testing::make_sparse_file;
using morvek::testing::TempFolder;
using morvek::testing::run_tool;

constexpr uint64_t kOver4GiB = (4ull << 30) + 12345;

// Reads the entry through, giving its length; the reader checks the CRC at the end.
Result<uint64_t> drain(const ZipArchive& archive, size_t index) {
  MORVEK_ASSIGN_OR_RETURN(auto reader, archive.open_entry(index, std::nullopt));
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t total = 0;
  for (;;) {
    MORVEK_ASSIGN_OR_RETURN(const size_t n, reader->read(buffer));
    if (n == 0) return total;
    total += n;
  }
}

TEST(ZipLarge, ReadsPythonArchiveWithMoreThan65535Entries) {
  TempFolder temp;
  const auto path = temp / "many.zip";
  auto run = run_tool({"python3", "-c",
                       "import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    for i in range(70000): z.writestr(f'f{i}.txt', str(i))\n",
                       path.string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  ASSERT_EQ(archive->size(), 70'000u);
  EXPECT_EQ(testing::read_entry(*archive, 69'999).value_or("?"), "69999");
}

TEST(ZipLarge, ReadsSevenZipEntryOver4GiB) {
  TempFolder temp;
  make_sparse_file(temp / "huge.img", kOver4GiB);
  auto run = run_tool({"7zz", "a", "-tzip", "-mx1", "big.zip", "huge.img"}, temp.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto archive = ZipArchive::open_file(temp / "big.zip");
  ASSERT_TRUE(archive.has_value()) << error_message(archive.error());
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_EQ(archive->entry(0).uncompressed_size, kOver4GiB);
  auto length = drain(*archive, 0);
  ASSERT_TRUE(length.has_value()) << error_message(length.error());
  EXPECT_EQ(*length, kOver4GiB);
}

TEST(ZipLarge, SevenZipAndUnzipAcceptOurEntryOver4GiB) {
  TempFolder temp;
  const auto path = temp / "ours.zip";
  {
    auto out = platform::OutputFile::create(path, platform::CreateMode::Truncate, 0644, 0);
    ASSERT_TRUE(out.has_value());
    ZipWriter writer(*out);
    EntryOptions options;
    options.level = 1;
    ASSERT_TRUE(writer.start_file("huge.img", options).has_value());
    const std::vector<uint8_t> zeros(1 << 20, 0);
    for (uint64_t left = kOver4GiB; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      ASSERT_TRUE(writer.write(std::span(zeros).first(n)).has_value());
      left -= n;
    }
    // A second entry whose local header lies past 4 GiB only if the first were stored;
    // here it checks that the directory after a ZIP64 entry is still read.
    ASSERT_TRUE(writer.start_file("after.txt", options).has_value());
    ASSERT_TRUE(writer.write(std::array<uint8_t, 2>{'o', 'k'}).has_value());
    ASSERT_TRUE(writer.finish().has_value());
    ASSERT_TRUE(out->close().has_value());
  }
  auto seven = run_tool({"7zz", "t", path.string()});
  EXPECT_EQ(seven.exit_code, 0) << seven.output;
  auto unzip = run_tool({"unzip", "-tq", path.string()});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->entry(0).uncompressed_size, kOver4GiB);
}

}  // namespace
}  // namespace morvek::zip
