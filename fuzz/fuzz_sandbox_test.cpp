/*
 * Death tests for FuzzSandbox::end_run. Each case starts a run, writes a fuzz.zip input and lets a
 * lambda leave something in the output, input or private temporary folder. It then ends the run
 * and expects either an abort with a given message or the extraction folder gone. A second test
 * checks that a volume cache is accepted, then deleted while its parent folder stays.
 */
#include "fuzz/fuzz_sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace morvek::fuzz {
namespace {

namespace fs = std::filesystem;

// The checks never read the input's content; only its recorded path matters.
const std::vector<uint8_t> kBytes = {'P', 'K', 3, 4};

// What a reader might leave behind, and whether the check must stop the run for it.
struct Leftover {
  const char* what;
  // Receives the run's input file and extraction folder; paths in the private folder come from
  // fs::temp_directory_path, which the sandbox has pointed into itself.
  std::function<void(const fs::path& input, const fs::path& output)> make;
  const char* failure;  // nullptr: the run is sound
};

TEST(FuzzSandboxTest, EndRunStopsAtLinksAndFilesOutsideTheExtractionFolder) {
  const Leftover cases[] = {
      {"files and folders below the extraction folder",
       [](const fs::path&, const fs::path& out) {
         fs::create_directories(out / "a" / "b");
         std::ofstream(out / "a" / "b" / "c.txt") << "x";
       },
       nullptr},
      // Before the failing cases: what a dying run leaves in the private folder stays there.
      {"the self-extractor's copy folder, empty",
       [](const fs::path&, const fs::path&) {
         fs::create_directories(fs::temp_directory_path() / "Morvek-x" / "sfx");
       },
       nullptr},
      {"a link to a file inside",
       [](const fs::path& input, const fs::path& out) { fs::create_symlink(input, out / "l"); },
       "a link in the sandbox"},
      {"a link to a folder outside",
       [](const fs::path&, const fs::path& out) {
         fs::create_directory_symlink("/", out / "raiz");
       },
       "a link in the sandbox"},
      {"a file beside the input",
       [](const fs::path& input, const fs::path&) {
         std::ofstream(input.parent_path() / "escapado") << "x";
       },
       "written outside the extraction folder"},
      {"a folder above the extraction folder",
       [](const fs::path&, const fs::path& out) {
         fs::create_directory(out.parent_path() / "arriba");
       },
       "written outside the extraction folder"},
      {"a file in the private temporary folder outside its volume cache",
       [](const fs::path&, const fs::path&) {
         const fs::path temp = fs::temp_directory_path() / "Morvek-x";
         fs::create_directories(temp);
         std::ofstream(temp / "suelto") << "x";
       },
       "written outside the extraction folder"},
      {"a copy left in the self-extractor's copy folder",
       [](const fs::path&, const fs::path&) {
         const fs::path copies = fs::temp_directory_path() / "Morvek-x" / "sfx" / "copia-1";
         fs::create_directories(copies);
         std::ofstream(copies / "instalador-9.zip") << "x";
       },
       "written outside the extraction folder"},
  };
  for (const Leftover& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&c] {
      // instance() must run before make, since it is what points TMPDIR, and so
      // fs::temp_directory_path, into the sandbox.
      auto& sandbox = FuzzSandbox::instance();
      sandbox.begin_run();
      const fs::path input = sandbox.write_input("fuzz.zip", kBytes);
      c.make(input, sandbox.output_folder());
      sandbox.end_run();
    };
    if (c.failure) {
      // The expected text is matched against the abort's stderr line, which fail() prints as
      // "sandbox: message: path".
      EXPECT_DEATH(run(), c.failure);
    } else {
      run();
      // A sound run ends with the run folder removed, so the extraction folder no longer exists.
      EXPECT_FALSE(fs::exists(FuzzSandbox::instance().output_folder()));
    }
  }
}

TEST(FuzzSandboxTest, VolumeCacheIsAllowedAndEmptiedAfterEachRun) {
  auto& sandbox = FuzzSandbox::instance();
  sandbox.begin_run();
  const fs::path cache = fs::temp_directory_path() / "Morvek-x" / "volumenes" / "k";
  fs::create_directories(cache);
  std::ofstream(cache / "fuzz.zip") << "x";
  sandbox.end_run();
  // end_run removes Morvek-x/volumenes as a whole, not just its contents, yet keeps Morvek-x
  // itself.
  EXPECT_FALSE(fs::exists(cache.parent_path()));
  EXPECT_TRUE(fs::exists(cache.parent_path().parent_path()));
}

}  // namespace
}  // namespace morvek::fuzz
