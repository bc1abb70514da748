// The driver over every reader: each format reaches its reader through the one entry
// point, and each run ends with exactly one closing report.
#include "core/read/extract.h"

#include <gtest/gtest.h>

#include <cctype>

#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

struct Made {
  std::string archive;  // file name inside the test folder
  std::vector<std::string> command;  // run in the test folder; empty: copy a RAR fixture
  std::string made_in_input = {};  // the tool leaves the archive here, beside its input
  friend void PrintTo(const Made& made, std::ostream* os) { *os << made.archive; }
};

class DriverTest : public ::testing::TestWithParam<Made> {
 protected:
  testing::TempFolder dir_;
};

TEST_P(DriverTest, ExtractsListsAndReportsTheEndOnce) {
  const Made& made = GetParam();
  testing::write_file(dir_ / "in/sub/a.txt", "alpha");
  testing::write_file(dir_ / "in/b.txt", "beta");
  if (made.command.empty()) {
    std::filesystem::copy_file(std::filesystem::path(MORVEK_RAR_FIXTURES) / made.archive,
                               dir_ / made.archive);
  } else {
    const auto run = testing::run_tool(made.command, dir_ / "in");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    if (!made.made_in_input.empty()) {
      std::filesystem::rename(dir_ / "in" / made.made_in_input, dir_ / made.archive);
    }
  }
  const auto archive = dir_ / made.archive;

  int closing = 0;
  const auto stats = extract_archive(archive, ExtractMode::extract(dir_ / "out"), "",
                                     [&](uint64_t done, uint64_t total, std::string_view name) {
                                       EXPECT_LE(done, total);
                                       if (name.empty()) {
                                         ++closing;
                                         EXPECT_EQ(done, total);
                                       }
                                       return true;
                                     });
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(closing, 1);
  EXPECT_GT(stats->files, 0u);

  const auto listing = list_entries(archive);
  ASSERT_TRUE(listing.has_value()) << error_message(listing.error());
  uint64_t listed_files = 0;
  for (const auto& entry : listing->entries) listed_files += entry.is_dir ? 0 : 1;
  EXPECT_EQ(listed_files, stats->files);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DriverTest,
    ::testing::Values(Made{"a.zip", {"zip", "-qr", "../a.zip", "sub", "b.txt"}},
                      Made{"a.7z", {"7zz", "a", "-bd", "-bso0", "../a.7z", "sub", "b.txt"}},
                      Made{"rar5-subdirs.rar", {}},
                      Made{"a.tar", {"tar", "-cf", "../a.tar", "sub", "b.txt"}},
                      Made{"a.tar.gz", {"tar", "-czf", "../a.tar.gz", "sub", "b.txt"}},
                      Made{"a.tgz", {"tar", "-czf", "../a.tgz", "sub", "b.txt"}},
                      Made{"a.tar.xz", {"tar", "-cJf", "../a.tar.xz", "sub", "b.txt"}},
                      Made{"a.tar.bz2", {"tar", "-cjf", "../a.tar.bz2", "sub", "b.txt"}},
                      Made{"a.tar.zst", {"tar", "--zstd", "-cf", "../a.tar.zst", "sub", "b.txt"}},
                      Made{"b.txt.gz", {"gzip", "-k", "b.txt"}, "b.txt.gz"},
                      Made{"b.txt.xz", {"xz", "-k", "b.txt"}, "b.txt.xz"},
                      Made{"b.txt.bz2", {"bzip2", "-k", "b.txt"}, "b.txt.bz2"},
                      Made{"b.txt.zst", {"zstd", "-q", "b.txt"}, "b.txt.zst"}),
    [](const auto& test_info) {
      std::string name = test_info.param.archive;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace morvek
