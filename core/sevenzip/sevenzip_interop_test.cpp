// Archives written by 7zz, read by us.
#include <gtest/gtest.h>

#include <fstream>

#include "core/sevenzip/sevenzip_extract.h"
#include "core/sevenzip/sevenzip_test_support.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::sevenzip {
namespace {

namespace fs = std::filesystem;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;
using testing::compare_trees;
using testing::make_sample_tree;

struct PeerCase {
  const char* label;
  std::vector<std::string> switches;
  std::string password;
};

class ReadPeerArchive : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ReadPeerArchive, ExtractsEveryEntryByteForByte) {
  const PeerCase& c = GetParam();
  TempFolder tmp;
  const fs::path source = make_sample_tree(tmp.path() / "src");
  std::vector<std::string> args = {"7zz", "a", "-t7z", "-bd", (tmp / "a.7z").string()};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  if (!c.password.empty()) args.push_back("-p" + c.password);
  args.push_back("muestra");
  auto made = run_tool(args, source.parent_path());
  ASSERT_EQ(made.exit_code, 0) << made.output;

  const fs::path dest = tmp / "out";
  fs::create_directories(dest);
  auto stats = extract_7z(tmp / "a.7z", ExtractMode::extract(dest), c.password, {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(compare_trees(source.parent_path(), dest), "");
  EXPECT_EQ(stats->files, 4u);
  EXPECT_EQ(stats->dirs, 4u);
  EXPECT_EQ(stats->bytes_in, fs::file_size(tmp / "a.7z"));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ReadPeerArchive,
    ::testing::Values(PeerCase{"Copy", {"-mx0"}, ""}, PeerCase{"Mx1", {"-mx1"}, ""},
                      PeerCase{"Mx5", {"-mx5"}, ""}, PeerCase{"Mx9", {"-mx9"}, ""},
                      PeerCase{"NonSolid", {"-mx5", "-ms=off"}, ""},
                      PeerCase{"Lzma", {"-m0=LZMA"}, ""}, PeerCase{"Ppmd", {"-m0=PPMd"}, ""},
                      PeerCase{"Deflate", {"-m0=Deflate"}, ""},
                      PeerCase{"Bzip2", {"-m0=BZip2"}, ""},
                      PeerCase{"Delta", {"-m0=Delta:4", "-m1=LZMA2"}, ""},
                      PeerCase{"Arm64", {"-m0=ARM64", "-m1=LZMA2"}, ""},
                      PeerCase{"X86", {"-m0=BCJ", "-m1=LZMA2"}, ""},
                      PeerCase{"Arm", {"-m0=ARM", "-m1=LZMA2"}, ""},
                      PeerCase{"Sparc", {"-m0=SPARC", "-m1=LZMA2"}, ""},
                      PeerCase{"Password", {"-mx5"}, "clave secreta"},
                      PeerCase{"HiddenNames", {"-mx5", "-mhe=on"}, "clave ñ"},
                      PeerCase{"PasswordNonSolid", {"-mx1", "-ms=off"}, "x"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// x86 code through BCJ2 (four streams), through BCJ in front of PPMd with a model memory
// so small that it fills and restarts many times, and through plain BCJ.
class ReadPeerExecutable : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ReadPeerExecutable, ExtractsARealProgram) {
  const PeerCase& c = GetParam();
  TempFolder tmp;
  fs::create_directories(tmp / "src");
  fs::copy_file("/usr/bin/ninja", tmp / "src" / "programa");
  std::vector<std::string> args = {"7zz", "a", "-t7z", "-bd", (tmp / "a.7z").string()};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  args.push_back("programa");
  auto made = run_tool(args, tmp / "src");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto listed = run_tool({"7zz", "l", "-slt", (tmp / "a.7z").string()});
  ASSERT_NE(listed.output.find(c.label), std::string::npos) << listed.output;
  fs::create_directories(tmp / "out");
  auto stats = extract_7z(tmp / "a.7z", ExtractMode::extract(tmp / "out"), "", {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(compare_trees(tmp / "src", tmp / "out"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Filters, ReadPeerExecutable,
    ::testing::Values(PeerCase{"BCJ2", {"-mx9", "-mf=BCJ2"}, ""},
                      PeerCase{"PPMD:o32:mem16", {"-m0=PPMd:mem=64k:o=32"}, ""},
                      PeerCase{"BCJ", {"-mx5", "-mf=BCJ"}, ""}),
    [](const auto& param_info) {
      std::string name = param_info.param.label;
      return name.substr(0, name.find(':'));
    });

// A set split with -v reads as one archive once its volumes are joined.
TEST(ReadPeerArchive, SplitVolumesJoined) {
  TempFolder tmp;
  const fs::path source = make_sample_tree(tmp.path() / "src");
  auto made = run_tool({"7zz", "a", "-t7z", "-bd", "-mx0", "-v100k", (tmp / "a.7z").string(),
                        "muestra"},
                       source.parent_path());
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_TRUE(fs::exists(tmp / "a.7z.003"));
  {
    std::ofstream joined(tmp / "joined.7z", std::ios::binary);
    for (int i = 1; fs::exists(tmp / ("a.7z.00" + std::to_string(i))); ++i) {
      std::ifstream part(tmp / ("a.7z.00" + std::to_string(i)), std::ios::binary);
      joined << part.rdbuf();
    }
  }
  fs::create_directories(tmp / "out");
  auto stats = extract_7z(tmp / "joined.7z", ExtractMode::extract(tmp / "out"), "", {});
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(compare_trees(source.parent_path(), tmp / "out"), "");
}

}  // namespace
}  // namespace morvek::sevenzip
