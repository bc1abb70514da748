#include "app/outputs_in_progress.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::write_file;

// Installed as the process's watch, it also holds the temporary files written beside
// outputs, until they are removed or renamed to their final names.
TEST(OutputsInProgress, RemovesTheTemporaryFilesOfWritersStillRunning) {
  morvek::testing::TempFolder temp;
  OutputsInProgress outputs;
  platform::watch_temporary_files(&outputs);
  auto writing = platform::StagedOutput::create(temp / "grande.zip");
  auto done = platform::StagedOutput::create(temp / "hecho.zip");
  auto part = platform::TemporaryFile::create_beside(temp / "grande.zip", "parte0");
  auto merged = platform::TemporaryFile::create_beside(temp / "grande.zip", "parte1");
  auto swapped = platform::TemporaryFile::create_beside(temp / "grande.zip", "parte2");
  ASSERT_TRUE(writing && done && part && merged && swapped);
  ASSERT_TRUE(done->commit().has_value());
  merged->remove();
  // A file that now lies where the merged part was is someone else's.
  write_file(merged->path(), "ajeno");
  // So is one put in place of a part still being written, while that part still runs.
  fs::rename(swapped->path(), temp / "movido");
  write_file(swapped->path(), "ajeno también");
  outputs.remove_all();
  platform::watch_temporary_files(nullptr);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{merged->path().filename().string(),
                                    swapped->path().filename().string(), "hecho.zip", "movido"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(morvek::testing::read_file(swapped->path()), "ajeno también");
}

}  // namespace
}  // namespace morvek::app
