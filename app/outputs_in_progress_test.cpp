#include "app/outputs_in_progress.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::write_file;

TEST(OutputsInProgress, RemovesOnlyNewFilesStillTracked) {
  morvek::testing::TempFolder temp;
  write_file(temp / "antes.zip", "del usuario");
  OutputsInProgress outputs;
  {
    // A file that was there before is never tracked, so never removed.
    const auto before = outputs.track_new(temp / "antes.zip");
    const auto fresh = outputs.track_new(temp / "nuevo.zip");
    auto finished = std::make_unique<OutputsInProgress::Tracked>(outputs.track_new(temp / "hecho.zip"));
    write_file(temp / "nuevo.zip", "a medias");
    write_file(temp / "hecho.zip", "terminado");
    finished.reset();  // its command answered: the file is the user's now
    outputs.remove_all();
    EXPECT_EQ(morvek::testing::read_file(temp / "antes.zip"), "del usuario");
    EXPECT_FALSE(fs::exists(temp / "nuevo.zip"));
    EXPECT_EQ(morvek::testing::read_file(temp / "hecho.zip"), "terminado");
  }
  // Nothing is tracked any more.
  write_file(temp / "nuevo.zip", "otra vez");
  outputs.remove_all();
  EXPECT_TRUE(fs::exists(temp / "nuevo.zip"));
}

}  // namespace
}  // namespace morvek::app
