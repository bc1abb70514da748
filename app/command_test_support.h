// What the long commands' tests share: a fixture that calls commands through the real
// command table, a small sample tree, archives of it in every format (made by our writers,
// or by the peer tools for the formats we only read), and a way to tell that the build has
// no reader for a format yet.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/test_fakes.h"
#include "core/common/format.h"
#include "tests/support/temp_folder.h"

namespace morvek::app::testing {

// Commands called through the dispatcher over the real table, with doubles for the world
// outside, and a per-test folder that is also TMPDIR (so the private temporary folder
// lies inside it).
class CommandTest : public ::testing::Test, protected BackendDoubles {
 protected:
  CommandTest();
  ~CommandTest() override;

  CommandOutcome call(std::string_view name, const Json& args) {
    return call_and_wait(dispatcher, name, args);
  }
  // The private temporary folder's sub-folder for opened entries of `stem`.
  std::filesystem::path opened_folder(std::string_view stem) const;

  morvek::testing::TempFolder temp;
  BlockingPool pool;
  Dispatcher dispatcher{command_table(), context, pool};

 private:
  std::optional<std::string> saved_tmpdir_;
};

// Every format, for tests run once per format; named by format id.
inline constexpr std::array<Format, kFormatCount> kEveryFormat = {
    Format::Zip,    Format::SevenZip, Format::Rar, Format::Tar, Format::TarGz, Format::TarXz,
    Format::TarBz2, Format::TarZst,   Format::Gz,  Format::Xz,  Format::Bz2,   Format::Zst,
};
inline std::string format_test_name(const ::testing::TestParamInfo<Format>& info) {
  return std::string(format_id(info.param));
}

// Relative file name -> content of the sample tree, all under the folder "proyecto".
const std::map<std::string, std::string>& sample_files();

// Writes the sample tree into `folder` (so `folder`/proyecto/...).
void write_sample_tree(const std::filesystem::path& folder);

// An archive "muestra.<ext>" in `folder` holding the sample tree: the folder "proyecto"
// for containers, its file "proyecto/a.txt" alone for single-file streams. Zst and tar.zst
// come from the zstd tool, rar from the shared fixture (its files are not the sample's).
// None when it could not be made (the test then fails on its own).
std::optional<std::filesystem::path> make_sample_archive(Format format,
                                                         const std::filesystem::path& folder);

// The fixture rar5-subdirs.rar copied into `folder`.
std::filesystem::path copy_rar_fixture(const std::filesystem::path& folder,
                                       std::string_view name = "rar5-subdirs.rar");

// True when this build lists no archive of `format` yet (its reader is not wired in).
bool no_reader_yet(const std::filesystem::path& archive);

// Every file below `folder` (relative name -> content); folders are not listed.
std::map<std::string, std::string> read_tree(const std::filesystem::path& folder);

}  // namespace morvek::app::testing
