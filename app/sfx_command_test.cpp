/*
 * Tests create_sfx through the command fixture and write_sfx directly. Each format's output is
 * compared byte by byte with the stub, the archive and a trailer rebuilt here independently of the
 * production encoder. Other tests cover an empty archive, replacing a smaller-mode file, a refusal
 * list that must leave every file and folder as it was, a missing stub, cancelling, and an archive
 * that grows or shrinks while copied. When MORVEK_KORDEL is defined, the shipped self-extractor is
 * run on an executable the command made.
 */
#include "app/sfx_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <utility>

#include "app/command_test_support.h"
#include "platform/file_system.h"
#include "tests/support/run_tool.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::write_file;

// The trailer as the self-extractor expects it, built here byte by byte.
std::string expected_trailer(uint64_t offset, uint64_t length, std::string_view tag) {
  // Layout: an 8-byte leading marker, the offset and the length each as 8 little-endian bytes,
  // then the tag padded with NULs to 8; an offset of 300,010 (0x0493EA) becomes EA 93 04 00 00 00
  // 00 00.
  std::string bytes = "KVROSFX1";
  for (const uint64_t value : {offset, length}) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  std::string padded(tag);
  // "zip" gets five NULs and "tar.bz2" one.
  padded.resize(8, '\0');
  return bytes + padded;
}

uint32_t permissions(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

// Names in `folder`, for "nothing else was created".
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  // Sorted so the comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

class CreateSfxTest : public testing::CommandTest {
 protected:
  CreateSfxTest() {
    // A stand-in for the self-extractor where the program looks for it.
    write_file(program / "resources" / "kordel", stub);
    context.program_folder = program;
    fs::create_directories(work);
  }

  CommandOutcome create(const fs::path& archive, const fs::path& output) {
    return call("create_sfx", {{"archive", archive.string()}, {"output", output.string()}});
  }

  const fs::path program = temp / "programa";
  const fs::path work = temp / "trabajo";
  // 10 leading bytes plus 300,000 random ones, 300,010 in all; it only has to be copied, never
  // run.
  const std::string stub = "\x7F" "ELF stub " + random_bytes(300'000, 3);
};

class CreateSfxEveryFormat : public CreateSfxTest, public ::testing::WithParamInterface<Format> {};

TEST_P(CreateSfxEveryFormat, OutputIsStubArchiveAndTrailer) {
  const auto archive = testing::make_sample_archive(GetParam(), work);
  ASSERT_TRUE(archive);
  const std::string content = read_file(*archive);
  const fs::path output = work / "muestra.exe";
  const CommandOutcome result = create(*archive, output);
  ASSERT_TRUE(result) << result.error();

  const std::string expected =
      stub + content + expected_trailer(stub.size(), content.size(), format_extension(GetParam()));
  EXPECT_EQ(read_file(output), expected);
  EXPECT_EQ(permissions(output), 0755u);
  EXPECT_EQ((*result)["output"], output.string());
  EXPECT_EQ((*result)["files"], 1);
  EXPECT_EQ((*result)["dirs"], 0);
  EXPECT_EQ((*result)["bytes_in"], content.size());
  EXPECT_EQ((*result)["bytes_out"], expected.size());
  EXPECT_EQ((*result)["bytes_in_h"], format_size(content.size()));
  EXPECT_EQ((*result)["bytes_out_h"], format_size(expected.size()));
  // ratio is bytes_out over bytes_in times 100.
  EXPECT_DOUBLE_EQ((*result)["ratio"].get<double>(),
                   static_cast<double>(expected.size()) / static_cast<double>(content.size()) * 100);
  EXPECT_EQ((*result)["skipped"], Json::array());
  // The last report closes the run.
  ASSERT_FALSE(events.events().empty());
  // The closing report is (L, L, "") with the current name empty.
  EXPECT_EQ(events.events().back().second,
            R"({"done":)" + std::to_string(content.size()) + R"(,"total":)" +
                std::to_string(content.size()) + R"(,"current":""})");
}

INSTANTIATE_TEST_SUITE_P(Formats, CreateSfxEveryFormat, ::testing::ValuesIn(testing::kEveryFormat),
                         testing::format_test_name);

TEST_F(CreateSfxTest, EmptyArchiveGivesStubAndTrailer) {
  write_file(work / "vacio.tar.bz2", "");
  const CommandOutcome result = create(work / "vacio.tar.bz2", work / "vacio.exe");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(work / "vacio.exe"), stub + expected_trailer(stub.size(), 0, "tar.bz2"));
  EXPECT_EQ((*result)["bytes_in"], 0);
  EXPECT_EQ((*result)["ratio"], 0.0);
  // Total 1 for an empty copy, and the closing report (1, 1, "").
  const auto seen = events.events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().second, R"({"done":1,"total":1,"current":""})");
}

TEST_F(CreateSfxTest, ReplacedOutputBecomesExecutable) {
  write_file(work / "a.zip", "PK archive");
  // The old file is larger and 0600; the result must be exactly the new contents, mode 0755, with
  // no temporary file left behind.
  write_file(work / "a.exe", std::string(1'000'000, 'v'));
  ASSERT_EQ(::chmod((work / "a.exe").c_str(), 0600), 0);
  ASSERT_TRUE(create(work / "a.zip", work / "a.exe"));
  EXPECT_EQ(read_file(work / "a.exe"), stub + "PK archive" + expected_trailer(stub.size(), 10, "zip"));
  EXPECT_EQ(permissions(work / "a.exe"), 0755u);
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"a.exe", "a.zip"}));
}

TEST_F(CreateSfxTest, RefusalsCreateNothingAndTouchNothing) {
  write_file(work / "datos.zip", "PK datos");
  write_file(work / "datos.zip.001", "PK parte");
  write_file(work / "notas.txt", "texto");
  fs::create_directories(work / "carpeta.zip");
  fs::create_directories(work / "sub");
  // duro.exe is a hard link and enlace.exe a symbolic link to the archive, al_modulo.exe a
  // symbolic link to the stub: each must be recognised as the same file.
  ASSERT_EQ(::link((work / "datos.zip").c_str(), (work / "duro.exe").c_str()), 0);
  fs::create_symlink("datos.zip", work / "enlace.exe");
  fs::create_symlink(program / "resources" / "kordel", work / "al_modulo.exe");
  write_file(work / "previo.exe", "previo");
  // The last disk of an Info-ZIP split set, its first disk beside it.
  write_file(work / "partes" / "azar.bin", random_bytes(200'000, 8));
  // Splits 200,000 random bytes into 64 KiB disks: .zNN files plus partido.zip, the last disk,
  // whose entries lie in the others.
  ASSERT_EQ(morvek::testing::run_tool({"zip", "-q", "-s", "64k", (work / "partido.zip").string(), "azar.bin"},
                                      work / "partes")
                .exit_code,
            0);
  // Only the split set's files remain in `work`, so they belong to the `before` listing.
  fs::remove_all(work / "partes");
  ASSERT_TRUE(fs::exists(work / "partido.z01"));
  const fs::path stub_path = program / "resources" / "kordel";
  const std::string io_refusal = "E_IO\x01IO error for operation on ";

  struct Case {
    fs::path archive;
    fs::path output;
    std::string error_start;  // the whole answer when `whole`
    bool whole;
  };
  // The first five cases follow write_sfx's check order and are compared whole; the rest are
  // compared by prefix because the path text in the answer may be spelled differently.
  const Case cases[] = {
      {work / "datos.zip.001", work / "previo.exe",
       "E_FORMATO\x01un conjunto de volúmenes no se puede convertir en autoextraíble", true},
      {work / "partido.zip", work / "previo.exe",
       "E_FORMATO\x01un zip dividido en varias partes no se puede convertir en autoextraíble: " +
           (work / "partido.zip").string(),
       true},
      {work / "notas.txt", work / "previo.exe", "E_FORMATO\x01" + (work / "notas.txt").string(), true},
      {work / "falta.zip", work / "previo.exe", "E_NO_EXISTE\x01" + (work / "falta.zip").string(), true},
      {work / "carpeta.zip", work / "previo.exe", "E_NO_EXISTE\x01" + (work / "carpeta.zip").string(), true},
      // The output is what would be read: the archive or the stub under any name.
      {work / "datos.zip", work / "datos.zip", io_refusal + (work / "datos.zip").string(), false},
      {work / "datos.zip", work / "sub" / ".." / "datos.zip", io_refusal, false},
      {work / "datos.zip", work / "duro.exe", io_refusal + (work / "duro.exe").string(), false},
      {work / "datos.zip", work / "enlace.exe", io_refusal + (work / "enlace.exe").string(), false},
      {work / "datos.zip", stub_path, io_refusal + stub_path.string(), false},
      {work / "datos.zip", work / "al_modulo.exe", io_refusal, false},
      // Nor a folder.
      {work / "datos.zip", work / "sub", io_refusal + (work / "sub").string(), false},
  };
  const auto before = names_in(work);
  for (const Case& c : cases) {
    const CommandOutcome result = create(c.archive, c.output);
    ASSERT_FALSE(result) << c.archive << " -> " << c.output;
    if (c.whole) {
      EXPECT_EQ(result.error(), c.error_start);
    } else {
      EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << result.error();
    }
    // Each refusal must leave the folder listing, the archive, the previous output and the stub
    // unchanged.
    EXPECT_EQ(names_in(work), before) << c.output;
    EXPECT_EQ(read_file(work / "datos.zip"), "PK datos");
    EXPECT_EQ(read_file(work / "previo.exe"), "previo");
    EXPECT_EQ(read_file(stub_path), stub);
  }
  EXPECT_EQ(names_in(program / "resources"), std::vector<std::string>{"kordel"});
}

// The cancel flag is set beforehand; a missing stub must refuse without clearing it.
TEST_F(CreateSfxTest, MissingStubIsABareTextAndLeavesTheCancelFlag) {
  context.program_folder = temp / "sin_modulo";
  write_file(work / "a.zip", "PK");
  cancel.store(true);
  const CommandOutcome result = create(work / "a.zip", work / "a.exe");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Falta el módulo autoextraíble (resources/kordel). En desarrollo: cmake --preset "
            "release && cmake --build --preset release. En el instalador viene incluido.");
  EXPECT_TRUE(cancel.load());
  EXPECT_FALSE(fs::exists(work / "a.exe"));

  // Beside the program, when there is no "resources" folder.
  write_file(temp / "sin_modulo" / "kordel", stub);
  // The stub placed beside the program folder, with no "resources" folder, is also found.
  EXPECT_TRUE(create(work / "a.zip", work / "a.exe"));
}

TEST_F(CreateSfxTest, StubThatIsNoRegularFileIsNotFound) {
  write_file(work / "a.zip", "PK");
  fs::create_directories(work / "carpeta");
  for (const fs::path& gone : {work / "falta", work / "carpeta"}) {
    // Calls write_sfx directly with an empty ProgressFn, since the checks fail before any report.
    const auto written = write_sfx(gone, work / "a.zip", work / "a.exe", {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ArchiveError::path_not_found(gone));
    EXPECT_FALSE(fs::exists(work / "a.exe"));
  }
}

TEST_F(CreateSfxTest, CancelLeavesNoOutput) {
  write_file(work / "grande.7z", random_bytes(3 << 20, 5));
  write_file(work / "grande.exe", "previo");
  // Each clock reading advances 40 ms so every report becomes an event, and the first progress
  // event sets the cancel flag.
  clock.step_each_reading(std::chrono::milliseconds(40));  // every report is an event
  events.cancel_at_progress(1, cancel);
  const CommandOutcome result = create(work / "grande.7z", work / "grande.exe");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "CANCELLED");
  EXPECT_EQ(read_file(work / "grande.exe"), "previo");
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"grande.7z", "grande.exe"}));
}

TEST_F(CreateSfxTest, ArchiveChangingSizeWhileCopiedFailsAndLeavesNoOutput) {
  const fs::path stub_path = program / "resources" / "kordel";
  const fs::path archive = work / "cambia.zip";
  // "grows" appends 3 bytes; after 3 MiB the extra read fails the size check. "shrinks" cuts to 1
  // MiB + 5 bytes; the copy ends at 1 MiB + 5 short of 3 MiB.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"grows", [&] { std::ofstream(archive, std::ios::app) << "mas"; }},
      {"shrinks", [&] { fs::resize_file(archive, (1 << 20) + 5); }},
  };
  for (const auto& [what, change] : changes) {
    write_file(archive, random_bytes(3 << 20, 9));
    bool changed = false;
    const auto written = write_sfx(stub_path, archive, work / "cambia.exe",
                                   [&](uint64_t, uint64_t, std::string_view) {
                                     // std::exchange lets the change run only at the first
                                     // progress report, after the first 1 MiB chunk.
                                     if (!std::exchange(changed, true)) change();
                                     return true;
                                   });
    ASSERT_FALSE(written) << what;
    EXPECT_EQ(written.error().kind(), ErrorKind::Io) << what;
    EXPECT_NE(written.error().detail().find("cambió de tamaño"), std::string::npos)
        << written.error().detail();
    EXPECT_EQ(names_in(work), std::vector<std::string>{"cambia.zip"}) << what;
  }
}

#ifdef MORVEK_KORDEL
// The self-extractor the build ships, over an executable this command made.
TEST_F(CreateSfxTest, MadeExecutableExtractsItself) {
  fs::copy_file(MORVEK_KORDEL, program / "resources" / "kordel",
                fs::copy_options::overwrite_existing);
  testing::write_sample_tree(work);
  const auto made = morvek::testing::run_tool(
      {"7zz", "a", "-tzip", (work / "muestra.zip").string(), "proyecto"}, work);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_TRUE(create(work / "muestra.zip", temp / "muestra.exe"));

  // With "-y", the executable is expected to extract into temp/muestra, beside itself.
  const auto run = morvek::testing::run_tool({(temp / "muestra.exe").string(), "-y"}, work);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(testing::read_tree(temp / "muestra"), testing::sample_files());
  // An empty folder in the archive must survive extraction too.
  EXPECT_TRUE(fs::is_directory(temp / "muestra" / "proyecto" / "carpeta_vacia"));
}
#endif

}  // namespace
}  // namespace morvek::app
