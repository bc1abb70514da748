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
using morvek::testing::read_file;
using morvek::testing::write_file;
using testing::compare_trees;
using testing::make_sample_tree;
using testing::read_outer_header;
using testing::resize_pack_stream;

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

// The end of every pack stream of an archive, damaged one way at a time: each of its last
// bytes flipped, its last byte cut off, a byte added after it. Whether the archive still
// reads is what 7zz says: a coder that has given its declared output must also have used
// all of its pack stream and reached its end state.
struct TailCase {
  const char* label;
  std::vector<std::string> switches;
  std::string password;
  std::string input = "muestra";  // what is archived, from the sample tree's parent
  size_t flips = 3;               // how many of each pack stream's last bytes are flipped
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.label; }

class DamagedStreamEnd : public ::testing::TestWithParam<TailCase> {};

TEST_P(DamagedStreamEnd, FailsWhere7zzFails) {
  const TailCase& c = GetParam();
  TempFolder tmp;
  const fs::path source = make_sample_tree(tmp.path() / "src");
  fs::copy_file("/usr/bin/ninja", source.parent_path() / "programa");
  std::vector<std::string> args = {"7zz", "a", "-t7z", "-bd", (tmp / "a.7z").string()};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  if (!c.password.empty()) args.push_back("-p" + c.password);
  args.push_back(c.input);
  auto made = run_tool(args, source.parent_path());
  ASSERT_EQ(made.exit_code, 0) << made.output;
  fs::create_directories(tmp / "expected");
  ASSERT_EQ(run_tool({"7zz", "x", "-bd", "-p" + c.password, "-o" + (tmp / "expected").string(),
                      (tmp / "a.7z").string()})
                .exit_code,
            0);

  const std::string intact = read_file(tmp / "a.7z");
  const auto packs = read_outer_header(intact).packs;
  ASSERT_FALSE(packs.empty());
  struct Damage {
    std::string label;
    std::string archive;
  };
  std::vector<Damage> damages = {{"intacto", intact}};
  for (size_t k = 0; k < packs.size(); ++k) {
    const std::string pack = "flujo " + std::to_string(k) + ": ";
    for (size_t back = 1; back <= std::min<uint64_t>(c.flips, packs[k].size); ++back) {
      std::string flipped = intact;
      flipped[packs[k].offset + packs[k].size - back] ^= 0x55;
      damages.push_back({pack + "byte -" + std::to_string(back), flipped});
    }
    damages.push_back({pack + "sin su último byte", resize_pack_stream(intact, k, false)});
    damages.push_back({pack + "un cero de más", resize_pack_stream(intact, k, true, 0)});
  }

  int failures = 0;
  for (size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].label);
    const fs::path archive = tmp / ("d" + std::to_string(i) + ".7z");
    write_file(archive, damages[i].archive);
    auto peer = run_tool({"7zz", "t", "-bd", "-p" + c.password, archive.string()});
    const bool peer_fails = peer.exit_code != 0;
    failures += peer_fails;
    const fs::path out = tmp / ("x" + std::to_string(i));
    fs::create_directories(out);
    for (const auto& mode : {ExtractMode::test(), ExtractMode::extract(out)}) {
      auto stats = extract_7z(archive, mode, c.password, {});
      EXPECT_EQ(!stats.has_value(), peer_fails) << peer.output;
      if (stats) continue;
      // A data failure: with a password, the one a wrong key would give.
      const ErrorKind kind = stats.error().kind();
      if (c.password.empty()) {
        EXPECT_TRUE(kind == ErrorKind::Io || kind == ErrorKind::SevenZip)
            << error_message(stats.error());
      } else {
        EXPECT_EQ(kind, ErrorKind::WrongPassword) << error_message(stats.error());
      }
    }
    if (!peer_fails) {
      EXPECT_EQ(compare_trees(tmp / "expected", out), "");
    }
  }
  // Every damage but a few that the format allows fails.
  EXPECT_GE(failures, static_cast<int>(damages.size()) - 2);
  if (!c.password.empty()) {
    auto wrong = extract_7z(tmp / "a.7z", ExtractMode::test(), c.password + "?", {});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::WrongPassword);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Coders, DamagedStreamEnd,
    ::testing::Values(
        TailCase{"Lzma", {"-m0=LZMA", "-mhc=off"}, ""},
        // An end marker after the declared size, as some encoders write.
        TailCase{"LzmaEndMarker", {"-m0=LZMA:eos", "-mhc=off"}, ""},
        // The random file makes several chunks, stored and compressed.
        TailCase{"Lzma2", {"-m0=LZMA2", "-mhc=off", "-mmt=1"}, ""},
        // A few bytes in one chunk: the chunk header is among the last bytes.
        TailCase{"Lzma2OneChunk", {"-m0=LZMA2", "-mhc=off"}, "", "muestra/sub", 32},
        TailCase{"Bcj2", {"-m0=LZMA", "-mf=BCJ2", "-mhc=off"}, "", "programa"},
        TailCase{"Ppmd", {"-m0=PPMd", "-mhc=off"}, ""},
        TailCase{"Deflate", {"-m0=Deflate", "-mhc=off"}, ""},
        TailCase{"Bzip2", {"-m0=BZip2", "-mhc=off", "-mmt=1"}, ""},
        TailCase{"Copy", {"-m0=Copy", "-mhc=off"}, ""},
        TailCase{"Aes", {"-m0=LZMA2", "-mhc=off"}, "clave"},
        TailCase{"PackedHeader", {"-m0=LZMA2", "-mhc=on"}, ""},
        TailCase{"EncryptedHeader", {"-m0=LZMA2", "-mhe=on"}, "clave"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace morvek::sevenzip
