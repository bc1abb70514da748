/*
 * Exercises the extract, verify and open_entry commands through the fixture's call, over a sample
 * archive of each format and over zips built with compress_archive. The parameterized cases
 * compare extracted trees and file counts with expected_tree. The zip cases check the exact error
 * texts for passwords, missing, damaged, split and NUL-bearing paths, and check that failures
 * leave behind no folder the command made. Progress and cancellation are driven through the
 * fixture's clock, event log and cancel flag, and the opener's log shows which paths were opened.
 * A last test checks opened_entry_stem and opened_entry_leaf directly.
 */
#include "app/extract_commands.h"

#include <gtest/gtest.h>

#include "app/command_test_support.h"
#include "app/compress_dispatch.h"
#include "core/common/naming.h"
#include "core/zip/zip_reader.h"
#include "tests/support/bad_crc_zip.h"
#include "tests/support/run_tool.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::read_file;
using morvek::testing::write_file;

// Every file and folder below `folder`, as relative names; for "nothing was written".
std::vector<std::string> listing_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    names.push_back(item.path().lexically_relative(folder).string());
  }
  // Sorted so that two listings compare equal whatever order the directory iterator yields entries
  // in.
  std::sort(names.begin(), names.end());
  return names;
}

// What an archive of the sample holds once extracted: the sample tree, the one file of a
// stream (named after the archive), or for the rar fixture what bsdtar extracts.
std::map<std::string, std::string> expected_tree(Format format, const fs::path& archive,
                                                 const fs::path& scratch) {
  // bsdtar's extraction into scratch is the reference for this format; a non-zero exit is
  // reported, but the tree read from scratch is still returned.
  if (format == Format::Rar) {
    std::filesystem::create_directories(scratch);
    const auto run =
        morvek::testing::run_tool({"bsdtar", "-xf", archive.string(), "-C", scratch.string()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return testing::read_tree(scratch);
  }
  // A single-stream format holds only proyecto/a.txt's content, expected under the name "muestra".
  if (is_single_stream(format)) {
    return {{"muestra", testing::sample_files().at("proyecto/a.txt")}};
  }
  return testing::sample_files();
}

// The commands over an archive of each format the engine reads.
class EveryFormatTest : public testing::CommandTest,
                        public ::testing::WithParamInterface<Format> {
 protected:
  void SetUp() override {
    const auto made = testing::make_sample_archive(GetParam(), temp.path());
    ASSERT_TRUE(made);
    archive = *made;
    // The archive is made first, so a format the engine cannot read yet is skipped before any
    // expected tree is computed.
    if (testing::no_reader_yet(archive)) {
      GTEST_SKIP() << format_extension(GetParam()) << ": extract_archive has no reader row yet";
    }
    // The "peer" folder receives bsdtar's output only for rar; the other formats never touch it.
    expected = expected_tree(GetParam(), archive, temp / "peer");
  }

  fs::path archive;
  std::map<std::string, std::string> expected;
};

TEST_P(EveryFormatTest, ExtractIntoAGivenAndTheDefaultFolder) {
  const fs::path given = temp / "destino con espacio";
  const CommandOutcome into_given =
      call("extract", {{"archive", archive.string()}, {"dest", given.string()}});
  ASSERT_TRUE(into_given) << into_given.error();
  // A stream's result names the file it wrote; a container's the folder.
  const auto output_in = [&](const fs::path& folder) {
    return (is_single_stream(GetParam()) ? folder / "muestra" : folder).string();
  };
  EXPECT_EQ((*into_given)["output"], output_in(given));
  // "files" counts the files written, so it equals the number of paths in the expected tree.
  EXPECT_EQ((*into_given)["files"], expected.size());
  EXPECT_EQ(testing::read_tree(given), expected);

  // With no dest, the command falls back to default_extract_dir of the archive, which is computed
  // here the same way.
  const CommandOutcome into_default = call("extract", {{"archive", archive.string()}});
  ASSERT_TRUE(into_default) << into_default.error();
  const fs::path fallback = default_extract_dir(archive);
  EXPECT_EQ((*into_default)["output"], output_in(fallback));
  // Only the expected files are read here; unlike the given folder, the default folder's whole
  // tree is not compared.
  for (const auto& [name, content] : expected) {
    EXPECT_EQ(read_file(fallback / name), content) << name;
  }
}

TEST_P(EveryFormatTest, VerifyCountsTheFilesAndWritesNothing) {
  // The whole temp folder is listed first, so any file or folder that verify created would show up
  // as a difference.
  const auto before = listing_of(temp.path());
  const CommandOutcome result = call("verify", {{"archive", archive.string()}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["files"], expected.size());
  // verify writes nowhere, so its output is the archive path itself.
  EXPECT_EQ((*result)["output"], archive.string());
  EXPECT_EQ(listing_of(temp.path()), before);
}

TEST_P(EveryFormatTest, OpenEntryWritesTheEntryAndOpensIt) {
  // list_archive supplies the real entry names, so no name has to be fixed per format.
  const auto listed = call("list_archive", {{"archive", archive.string()}});
  ASSERT_TRUE(listed) << listed.error();
  // The first file entry the archive lists.
  std::string name;
  for (const Json& entry : (*listed)["entries"]) {
    if (!entry["is_dir"].get<bool>()) {
      name = entry["name"].get<std::string>();
      break;
    }
  }
  // Every sample archive must list at least one file entry.
  ASSERT_FALSE(name.empty());
  const CommandOutcome opened =
      call("open_entry", {{"archive", archive.string()}, {"name", name}});
  ASSERT_TRUE(opened) << opened.error();
  // find_last_of gives npos for a name with no '/', and npos + 1 wraps to 0, so "a.txt" yields the
  // whole name; "proyecto/a.txt" yields "a.txt". Only '/' is split here, unlike opened_entry_leaf,
  // which also splits on '\'.
  const std::string leaf = name.substr(name.find_last_of('/') + 1);
  // The answer must be exactly the leaf under opened_folder of the archive's stem, the place
  // open_entry writes to.
  const fs::path target = opened_folder(opened_entry_stem(archive)) / leaf;
  EXPECT_EQ(*opened, target.string());
  // A stream's one entry is named after the archive, as its extracted file is.
  const auto entry_content = expected.find(is_single_stream(GetParam()) ? "muestra" : name);
  ASSERT_NE(entry_content, expected.end()) << name;
  EXPECT_EQ(read_file(target), entry_content->second);
  // Exactly one open_path call must be logged, and it must name the same path the command
  // answered.
  ASSERT_EQ(opener.log().size(), 1u);
  EXPECT_EQ(opener.log()[0].action, "open_path");
  EXPECT_EQ(opener.log()[0].target, target.string());
}

// Runs EveryFormatTest once per value in kEveryFormat, with format_test_name naming each instance.
INSTANTIATE_TEST_SUITE_P(Formats, EveryFormatTest,
                         ::testing::ValuesIn(testing::kEveryFormat),
                         testing::format_test_name);

// A zip with the folders docs/, a/ and b/, optionally encrypted.
class ZipCommandsTest : public testing::CommandTest {
 protected:
  fs::path make_zip(const std::string& name, const std::string& password = "") {
    const fs::path source = temp / "fuente";
    write_file(source / "docs/informe.pdf", "%PDF informe");
    write_file(source / "a/x.txt", "primera x");
    write_file(source / "b/x.txt", "segunda x");
    CompressRequest request;
    // Three folder inputs give entries under docs/, a/ and b/. a/x.txt and b/x.txt share the leaf
    // x.txt, which the open_entry tests use to show the same leaf being replaced.
    request.inputs = {source / "docs", source / "a", source / "b"};
    request.output = temp / name;
    // The tests pass "" for plain zips and "clave" for locked ones.
    request.password = password;
    // EXPECT rather than ASSERT: a failed build is reported, but the output path is still returned
    // to the caller.
    EXPECT_TRUE(compress_archive(request, {}));
    return request.output;
  }
};

TEST_F(ZipCommandsTest, ExtractWithoutADestinationUsesTheDefaultFolder) {
  const fs::path archive = make_zip("datos.zip");
  // default_extract_dir of temp/datos.zip is expected to be temp/datos, the name without its
  // extension.
  const fs::path fallback = temp / "datos";
  // Four dest forms all count as absent: no key at all, JSON null, an empty string, and a string
  // of blank characters only.
  for (const std::optional<Json>& dest : {std::optional<Json>(), std::optional(Json()),
                                          std::optional(Json("")), std::optional(Json(" \t\u3000"))}) {
    // Cleared on each round, so each round's check reads a fresh extraction.
    fs::remove_all(fallback);
    Json args{{"archive", archive.string()}};
    if (dest) args["dest"] = *dest;
    const CommandOutcome result = call("extract", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["output"], fallback.string());
    EXPECT_EQ(read_file(fallback / "docs/informe.pdf"), "%PDF informe");
  }
  // A destination with blanks around it is used exactly as given.
  const std::string padded = (temp / " relleno ").string();
  const CommandOutcome as_given = call("extract", {{"archive", archive.string()}, {"dest", padded}});
  ASSERT_TRUE(as_given) << as_given.error();
  // The path with a space before and after the name must exist as written, which shows that no
  // trimming took place.
  EXPECT_TRUE(fs::is_regular_file(fs::path(padded) / "a/x.txt"));
}

TEST_F(ZipCommandsTest, PasswordsAndMissingOrUnknownArchives) {
  const fs::path locked = make_zip("cerrado.zip", "clave");
  const std::string missing = (temp / "falta.zip").string();
  write_file(temp / "notas.txt", "no soy un archivo comprimido");
  const std::string notes = (temp / "notas.txt").string();
  const std::string absent_notes = (temp / "otras.txt").string();
  struct Case {
    const char* command;
    Json args;
    std::string error;  // empty: succeeds
  };
  // A password that is absent, null or empty is treated as no password, so all three answer
  // PASSWORD_REQUIRED. E_NO_EXISTE and E_FORMATO carry the path after a U+0001 separator. A .txt
  // path that does not exist answers E_FORMATO rather than E_NO_EXISTE.
  const std::vector<Case> cases = {
      {"verify", {{"archive", locked.string()}}, "PASSWORD_REQUIRED"},
      {"verify", {{"archive", locked.string()}, {"password", nullptr}}, "PASSWORD_REQUIRED"},
      {"verify", {{"archive", locked.string()}, {"password", ""}}, "PASSWORD_REQUIRED"},
      {"verify", {{"archive", locked.string()}, {"password", "mala"}}, "WRONG_PASSWORD"},
      {"verify", {{"archive", locked.string()}, {"password", "clave"}}, ""},
      {"extract", {{"archive", locked.string()}, {"password", ""}}, "PASSWORD_REQUIRED"},
      {"extract", {{"archive", locked.string()}, {"password", "clave"}}, ""},
      {"open_entry", {{"archive", locked.string()}, {"name", "a/x.txt"}, {"password", "mala"}},
       "WRONG_PASSWORD"},
      {"extract", {{"archive", missing}}, "E_NO_EXISTE\x01" + missing},
      {"verify", {{"archive", missing}}, "E_NO_EXISTE\x01" + missing},
      {"extract", {{"archive", notes}}, "E_FORMATO\x01" + notes},
      {"verify", {{"archive", absent_notes}}, "E_FORMATO\x01" + absent_notes},
  };
  for (const Case& c : cases) {
    const CommandOutcome result = call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.command << c.args << result.error();
    } else {
      ASSERT_FALSE(result) << c.command << c.args;
      EXPECT_EQ(result.error(), c.error) << c.command << c.args;
    }
  }
  // The successful extract with "clave" had no dest, so it went to temp/cerrado; reading b/x.txt
  // there shows it was decrypted.
  EXPECT_EQ(read_file(temp / "cerrado/b/x.txt"), "segunda x");
}

// One flipped byte in the data of an AES entry whose password is right: the commands answer
// damaged data naming the entry, not a wrong password that the page would ask for again.
TEST_F(ZipCommandsTest, DamagedAesDataIsAnIoErrorNamingTheEntry) {
  const fs::path archive = make_zip("roto.zip", "clave");
  {
    // The reader only locates the entry's data span; the bytes are then patched through a plain
    // read and write of the whole file.
    const auto zip = zip::ZipArchive::open_file(archive);
    ASSERT_TRUE(zip.has_value());
    size_t index = 0;
    while (index < zip->size() && zip->entry(index).name != "a/x.txt") ++index;
    ASSERT_LT(index, zip->size());
    const auto span = zip->locate(index);
    ASSERT_TRUE(span.has_value());
    std::string bytes = read_file(archive);
    bytes[span->data_end - 11] ^= 0x10;  // the last byte before the 10-byte authentication code
    write_file(archive, bytes);
  }
  const std::vector<std::pair<std::string, Json>> calls = {
      {"verify", {{"archive", archive.string()}, {"password", "clave"}}},
      {"extract", {{"archive", archive.string()}, {"password", "clave"}, {"dest", (temp / "salida").string()}}},
      {"open_entry", {{"archive", archive.string()}, {"name", "a/x.txt"}, {"password", "clave"}}},
  };
  // starts_with and ends_with leave the middle of the message free: only the E_IO code and the
  // trailing entry name are fixed.
  for (const auto& [command, args] : calls) {
    const CommandOutcome result = call(command, args);
    ASSERT_FALSE(result) << command;
    EXPECT_TRUE(result.error().starts_with("E_IO\x01") && result.error().ends_with(": a/x.txt"))
        << command << ": " << result.error();
  }
  // With a wrong password, the same damaged archive still answers WRONG_PASSWORD, so the damage
  // does not hide the password check.
  const CommandOutcome wrong = call("verify", {{"archive", archive.string()}, {"password", "mala"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "WRONG_PASSWORD");
}

// The last disk of an Info-ZIP split set is named as such by every command that reads it;
// an entry whose local header gives another CRC than the central directory is damaged.
// Neither writes anything.
TEST_F(ZipCommandsTest, ASplitSetAndADisagreeingLocalHeaderAnswerWhatIsWrong) {
  // 200,000 random bytes do not shrink much under compression, so zip -s 64k writes several parts;
  // the listing below expects partido.z01 to .z03 beside partido.zip.
  write_file(temp / "partes/azar.bin", morvek::testing::random_bytes(200'000, 8));
  write_file(temp / "partes/p.txt", "plano");
  const fs::path split = temp / "partido.zip";
  ASSERT_EQ(morvek::testing::run_tool({"zip", "-q", "-s", "64k", split.string(), "azar.bin", "p.txt"},
                                      temp / "partes")
                .exit_code,
            0);
  ASSERT_TRUE(fs::exists(temp / "partido.z01"));
  // The sources are removed so that the later listing holds only the split archive and its parts.
  fs::remove_all(temp / "partes");

  const fs::path damaged = make_zip("distinto.zip");
  {
    const auto zip = zip::ZipArchive::open_file(damaged);
    ASSERT_TRUE(zip.has_value());
    size_t index = 0;
    while (index < zip->size() && zip->entry(index).name != "b/x.txt") ++index;
    ASSERT_LT(index, zip->size());
    std::string bytes = read_file(damaged);
    // The offset 14 is 4 bytes of signature plus 2 each for version, flags, method, time and date,
    // which is where a zip local header's CRC field begins.
    bytes[zip->entry(index).local_header_offset + 14] ^= 0x01;  // the CRC's low byte
    write_file(damaged, bytes);
  }
  // Both errors are fixed texts: the split one ends with the .zip path, and the CRC one ends with
  // the entry name.
  const std::string split_error = "E_FORMATO\x01leer un zip dividido en varias partes: " + split.string();
  const std::string crc_error =
      "E_ZIP\x01la cabecera local no coincide con el directorio central (CRC): b/x.txt";
  const fs::path dest = temp / "salida";
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"list_archive", {{"archive", split.string()}}, split_error},
      {"verify", {{"archive", split.string()}}, split_error},
      {"extract", {{"archive", split.string()}, {"dest", dest.string()}}, split_error},
      {"extract", {{"archive", split.string()}}, split_error},
      {"open_entry", {{"archive", split.string()}, {"name", "p.txt"}}, split_error},
      {"verify", {{"archive", damaged.string()}}, crc_error},
      {"extract", {{"archive", damaged.string()}, {"dest", dest.string()}}, crc_error},
      {"open_entry", {{"archive", damaged.string()}, {"name", "b/x.txt"}}, crc_error},
  };
  for (const Case& c : cases) {
    const CommandOutcome result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.command << c.args;
    EXPECT_EQ(result.error(), c.error) << c.command << c.args;
  }
  // The private temporary folder is there, empty.
  const std::string private_folder = opened_folder("partido").parent_path().filename().string();
  EXPECT_EQ(listing_of(temp.path()),
            (std::vector<std::string>{private_folder, "distinto.zip", "fuente", "fuente/a", "fuente/a/x.txt",
                                      "fuente/b", "fuente/b/x.txt", "fuente/docs",
                                      "fuente/docs/informe.pdf", "partido.z01", "partido.z02",
                                      "partido.z03", "partido.zip"}));
  EXPECT_TRUE(opener.log().empty());
}

// A path text holding a NUL would reach the file named by what precedes the NUL; every
// command answers it as a path that does not exist, and nothing is written.
TEST_F(ZipCommandsTest, PathsHoldingANulNameNoFile) {
  const fs::path archive = make_zip("datos.zip");
  write_file(temp / "a.txt", "texto");
  // Each tail begins with a NUL byte, so it is built with an explicit length; a plain literal
  // would stop at the NUL.
  const std::string tail(std::string_view("\0x", 2));
  const std::string zip_tail(std::string_view("\0.zip", 5));
  const std::string cut_archive = archive.string() + zip_tail;  // "datos.zip" exists
  const std::string cut_input = (temp / "a.txt").string() + tail;  // "a.txt" exists
  const std::string cut_output = (temp / "nuevo.zip").string() + tail;
  const std::string cut_dest = (temp / "destino").string() + tail;
  // This path is also cut to datos.zip but ends in .txt, which list_archive answers with E_FORMATO
  // instead.
  const std::string cut_notes = (temp / "datos.zip").string() + std::string("\0.txt", 5);
  const Json fine_inputs = Json::array({(temp / "a.txt").string()});
  struct Case {
    const char* command;
    Json args;
    CommandOutcome answer;
  };
  // The expected answer for a path that names no file: E_NO_EXISTE, then U+0001, then the full
  // text including the NUL.
  auto missing = [](const std::string& path) {
    return CommandOutcome(std::unexpected("E_NO_EXISTE\x01" + path));
  };
  const std::vector<Case> cases = {
      {"compress", {{"inputs", {(temp / "a.txt").string(), cut_input}}}, missing(cut_input)},
      {"compress", {{"inputs", fine_inputs}, {"output", cut_output}}, missing(cut_output)},
      {"extract", {{"archive", cut_archive}}, missing(cut_archive)},
      {"extract", {{"archive", archive.string()}, {"dest", cut_dest}}, missing(cut_dest)},
      {"verify", {{"archive", cut_archive}}, missing(cut_archive)},
      {"open_entry", {{"archive", cut_archive}, {"name", "a/x.txt"}}, missing(cut_archive)},
      {"list_archive", {{"archive", cut_archive}},
       std::unexpected("E_IO\x01" + platform::IoError::from_errno(ENOENT).text())},
      {"list_archive", {{"archive", cut_notes}}, std::unexpected("E_FORMATO\x01" + cut_notes)},
      {"suggest_extract_dir", {{"archive", cut_archive}},
       Json(default_extract_dir(cut_archive).string())},
      {"suggest_output", {{"inputs", {cut_input}}}, Json("")},
  };
  for (const Case& c : cases) {
    // cancel is set before each call and checked after it, so every case runs with a cancel
    // already pending.
    cancel.store(true);
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
    EXPECT_TRUE(cancel.load()) << c.command << ": nothing was accepted to run";
  }
  // Only what the test made remains: no archive, no destination, and not even the private
  // temporary folder.
  EXPECT_EQ(listing_of(temp.path()), (std::vector<std::string>{
                                         "a.txt", "datos.zip", "fuente", "fuente/a", "fuente/a/x.txt",
                                         "fuente/b", "fuente/b/x.txt", "fuente/docs",
                                         "fuente/docs/informe.pdf"}));
  EXPECT_TRUE(opener.log().empty());

  // inspect_paths reports the NUL-bearing path as not existing, while its name and zip format are
  // still taken from the text after the last separator.
  const CommandOutcome info = call("inspect_paths", {{"paths", {archive.string(), cut_archive}}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)[0]["exists"], true);
  // Comparing the whole compact dump means that any extra or missing field fails the check.
  EXPECT_EQ(dump_compact((*info)[1]),
            dump_compact(Json{{"path", cut_archive}, {"name", "datos.zip" + zip_tail},
                              {"is_dir", false}, {"is_archive", false}, {"format", "zip"},
                              {"exists", false}, {"size", 0}, {"size_h", "0 B"}}));
}

// Every command that reads a path has an answer for one that names no file.
TEST(CommandTable, EveryPathArgumentHasAMissingPathAnswer) {
  // A spec with any argument for which names_path holds must carry a missing_path answer, and no
  // other spec may; comparing the two booleans checks both directions.
  for (const CommandSpec& spec : command_table()) {
    const bool reads_paths = std::ranges::any_of(spec.args, &ArgSpec::names_path);
    EXPECT_EQ(reads_paths, spec.missing_path != nullptr) << spec.name;
  }
}

TEST_F(ZipCommandsTest, OpenEntryGoesUnderTheArchiveStemAndReplacesTheSameLeaf) {
  // Only the last '.' is dropped, so Fotos.2024.zip gives the folder Fotos.2024.
  const fs::path archive = make_zip("Fotos.2024.zip");
  const fs::path folder = opened_folder("Fotos.2024");

  const CommandOutcome report = call("open_entry", {{"archive", archive.string()},
                                                    {"name", "docs/informe.pdf"}});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (folder / "informe.pdf").string());
  EXPECT_EQ(read_file(folder / "informe.pdf"), "%PDF informe");

  // a/x.txt and b/x.txt share the leaf x.txt, so the second call overwrites the first in the same
  // folder, as the read after it shows.
  ASSERT_TRUE(call("open_entry", {{"archive", archive.string()}, {"name", "a/x.txt"}}));
  EXPECT_EQ(read_file(folder / "x.txt"), "primera x");
  ASSERT_TRUE(call("open_entry", {{"archive", archive.string()}, {"name", "b/x.txt"}}));
  EXPECT_EQ(read_file(folder / "x.txt"), "segunda x");

  // The opener is called once per successful call, so the x.txt path appears twice.
  std::vector<std::string> opened;
  for (const auto& entry : opener.log()) opened.push_back(entry.target);
  EXPECT_EQ(opened, (std::vector<std::string>{(folder / "informe.pdf").string(),
                                              (folder / "x.txt").string(),
                                              (folder / "x.txt").string()}));
}

TEST_F(ZipCommandsTest, OpenEntryWithoutAFileToOpenAnswersNoSuchEntry) {
  const fs::path archive = make_zip("datos.zip");
  // "docs/", "" and the three dot names are rejected by opened_entry_leaf before any folder is
  // made. "docs", "nada.txt" and "../x.txt" pass that check, since "../x.txt" gives the leaf
  // x.txt, but no file gets written. Either way the answer is E_SIN_ENTRADA with the name as
  // given.
  for (const char* name : {"docs/", "docs", "nada.txt", "a/..", "a/.", "", "a\\..", "../x.txt"}) {
    const CommandOutcome result = call("open_entry", {{"archive", archive.string()}, {"name", name}});
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), std::string("E_SIN_ENTRADA\x01") + name);
  }
  EXPECT_TRUE(opener.log().empty());
  // Nothing from the "../x.txt" case landed in temp itself.
  EXPECT_FALSE(fs::exists(temp / "x.txt"));
  // The folder made for the entry goes again when nothing was written into it.
  EXPECT_FALSE(fs::exists(opened_folder("datos"))) << ::testing::PrintToString(listing_of(opened_folder("datos")));
  const std::string missing = (temp / "falta.zip").string();
  EXPECT_EQ(call("open_entry", {{"archive", missing}, {"name", "a/x.txt"}}),
            CommandOutcome(std::unexpected("E_NO_EXISTE\x01" + missing)));
  // A missing archive also leaves no folder named after its stem.
  EXPECT_FALSE(fs::exists(opened_folder("falta")));
  // A folder that was there before stays, even empty.
  ASSERT_TRUE(call("open_entry", {{"archive", archive.string()}, {"name", "a/x.txt"}}));
  // Removing x.txt empties a folder that the next call finds already there; folder->made is then
  // false, so that failing call keeps it.
  fs::remove(opened_folder("datos") / "x.txt");
  ASSERT_FALSE(call("open_entry", {{"archive", archive.string()}, {"name", "nada.txt"}}));
  EXPECT_TRUE(fs::is_directory(opened_folder("datos")));
}

TEST_F(ZipCommandsTest, OpenEntryFailuresOfTheOpenerAreBareTexts) {
  const fs::path archive = make_zip("datos.zip");
  // fail_with makes the opener refuse, and its text comes back unchanged, with no code prefix.
  opener.fail_with("no hay programa para abrirlo");
  const CommandOutcome result =
      call("open_entry", {{"archive", archive.string()}, {"name", "a/x.txt"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no hay programa para abrirlo");
  // What was written stays.
  EXPECT_EQ(read_file(opened_folder("datos") / "x.txt"), "primera x");
}

TEST_F(ZipCommandsTest, ExtractReportsProgressAndCancelStopsIt) {
  // 3 << 20 is 3 MiB per file; stored uncompressed, the archive carries 6 MiB of entry data,
  // enough for several progress reports.
  write_file(temp / "grande" / "uno.bin", morvek::testing::random_bytes(3 << 20, 4));
  write_file(temp / "grande" / "dos.bin", morvek::testing::random_bytes(3 << 20, 5));
  CompressRequest request;
  request.inputs = {temp / "grande"};
  request.output = temp / "grande.zip";
  request.level = CompressionLevel::Store;
  ASSERT_TRUE(compress_archive(request, {}));
  // The clock steps 40 ms on each reading, letting progress events be emitted while the data goes
  // by.
  clock.step_each_reading(std::chrono::milliseconds(40));

  const CommandOutcome done = call("extract", {{"archive", request.output.string()},
                                               {"dest", (temp / "completo").string()}});
  ASSERT_TRUE(done) << done.error();
  const auto emitted = events.events();
  ASSERT_GE(emitted.size(), 3u);
  // The last event closes the run: no current entry, and done equal to total.
  EXPECT_EQ(Json::parse(emitted.back().second)["current"], "");
  EXPECT_EQ(Json::parse(emitted.back().second)["done"],
            Json::parse(emitted.back().second)["total"]);

  for (const char* command : {"extract", "verify", "open_entry"}) {
    // open_entry reports before its one entry and at the end: cancel at the first.
    events.cancel_at_progress(std::string_view(command) == "open_entry" ? 1 : 2, cancel);
    const fs::path dest = temp / (std::string("cancelado-") + command);
    const CommandOutcome cancelled =
        call(command, {{"archive", request.output.string()}, {"dest", dest.string()},
                       {"name", "grande/dos.bin"}});
    ASSERT_FALSE(cancelled) << command;
    EXPECT_EQ(cancelled.error(), "CANCELLED") << command;
    // No entry stays behind under its name, half written.
    if (fs::exists(dest)) {
      for (const auto& [name, content] : testing::read_tree(dest)) {
        // Any file present must be whole: 3 << 20 = 3,145,728 bytes.
        EXPECT_EQ(content.size(), 3u << 20) << command << name;
      }
    }
  }
  // The cancelled open_entry left no dos.bin in the opened folder.
  EXPECT_FALSE(fs::exists(opened_folder("grande") / "dos.bin"));
  EXPECT_TRUE(opener.log().empty());
}

// A failed extract leaves no empty folder of its own making: not the one given, not the
// default one; a folder that was there before stays.
TEST_F(ZipCommandsTest, AFailedExtractTakesAwayTheFolderItMade) {
  write_file(temp / "bad.zip", "no zip at all");
  // An empty .tar.gz fails with E_IO rather than a format code, as the second case expects.
  write_file(temp / "vacio.tar.gz", "");
  fs::create_directories(temp / "existe");
  struct Case {
    std::string archive;
    std::optional<std::string> dest;  // none: the default folder
    std::string error_start;
    fs::path gone;
  };
  // In the third case only uno was new, so cleanup must go up from tres through dos and remove uno
  // as well; gone is always the topmost folder the call made.
  const std::vector<Case> cases = {
      {"bad.zip", (temp / "bad/").string(), "E_ZIP\x01", temp / "bad"},
      {"vacio.tar.gz", std::nullopt, "E_IO\x01", temp / "vacio"},
      {"bad.zip", (temp / "uno/dos/tres").string(), "E_ZIP\x01", temp / "uno"},
  };
  for (const Case& c : cases) {
    Json args{{"archive", (temp / c.archive).string()}};
    if (c.dest) args["dest"] = *c.dest;
    const CommandOutcome result = call("extract", args);
    ASSERT_FALSE(result) << args;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_FALSE(fs::exists(c.gone)) << args;
  }
  // A destination that existed before the call is kept after the same failure, even though it is
  // empty.
  const CommandOutcome into_existing =
      call("extract", {{"archive", (temp / "bad.zip").string()}, {"dest", (temp / "existe").string()}});
  ASSERT_FALSE(into_existing);
  EXPECT_TRUE(fs::is_directory(temp / "existe"));
}

// A failed or cancelled extract takes away the folders it made for entries too, deepest
// first, while they are empty; the destination that was there and what it held stay.
TEST_F(ZipCommandsTest, AStoppedExtractTakesAwayTheEntryFoldersItMade) {
  const fs::path damaged = temp / "df.zip";
  // top/ and top/sub/ are folder entries, so the engine makes those folders before it reaches the
  // damaged bad.bin.
  const auto made = morvek::testing::make_zip_with_bad_crc(damaged, {"top/", "top/sub/", "top/sub/bad.bin"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  write_file(temp / "existe" / "antes.txt", "there before");
  // One destination is new and two levels deep, the other already exists and holds a file; both
  // must fail with the CRC error.
  for (const fs::path& dest : {temp / "new" / "deeper", temp / "existe"}) {
    const CommandOutcome result =
        call("extract", {{"archive", damaged.string()}, {"dest", dest.string()}});
    ASSERT_FALSE(result) << dest;
    EXPECT_TRUE(result.error().starts_with("E_IO\x01")) << result.error();
    EXPECT_NE(result.error().find("CRC incorrecto"), std::string::npos) << result.error();
  }
  // new, made for the first destination, is gone entirely, while existe keeps only what it held
  // before.
  EXPECT_FALSE(fs::exists(temp / "new"));
  EXPECT_EQ(listing_of(temp / "existe"), std::vector<std::string>{"antes.txt"});

  // Cancelled by the user while the large entry below proyecto/ is being written.
  write_file(temp / "fuente" / "proyecto" / "hecho.txt", "listo");
  write_file(temp / "fuente" / "proyecto" / "datos" / "grande.bin",
             morvek::testing::random_bytes(3 << 20, 6));
  CompressRequest request;
  request.inputs = {temp / "fuente" / "proyecto"};
  request.output = temp / "proyecto.zip";
  request.level = CompressionLevel::Store;
  ASSERT_TRUE(compress_archive(request, {}));
  clock.step_each_reading(std::chrono::milliseconds(40));  // every question is emitted
  // The first question about the entry comes before its data, the second inside it.
  events.cancel_at_progress_of("proyecto/datos/grande.bin", 2, cancel);
  const fs::path dest = temp / "cancelado" / "aqui";
  const CommandOutcome cancelled =
      call("extract", {{"archive", request.output.string()}, {"dest", dest.string()}});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "CANCELLED");
  // The question that said no came inside the large entry, after some of its data.
  const auto emitted = events.events();
  // The last two events both name the large entry and done grew between them, so the cancel came
  // after part of its data.
  ASSERT_GE(emitted.size(), 2u);
  const Json before = Json::parse(emitted[emitted.size() - 2].second);
  const Json last = Json::parse(emitted.back().second);
  EXPECT_EQ(before["current"], "proyecto/datos/grande.bin");
  EXPECT_EQ(last["current"], "proyecto/datos/grande.bin");
  EXPECT_GT(last["done"].get<uint64_t>(), before["done"].get<uint64_t>());
  // hecho.txt came before the large entry and stays with its folders. datos/, made for the
  // cancelled entry, is removed along with any partial grande.bin.
  EXPECT_EQ(listing_of(temp / "cancelado"),
            (std::vector<std::string>{"aqui", "aqui/proyecto", "aqui/proyecto/hecho.txt"}));
}

TEST(OpenedEntryNames, StemAndLeaf) {
  struct StemCase {
    const char* archive;
    const char* stem;
  };
  // Only the last '.' is cut: fotos.zip.001 keeps fotos.zip, and ".zip" stays whole because its
  // only '.' is the first character. "..zip" cuts to "." and "...zip" to "..", and both fall back
  // to archivo, as does "/" with no file name.
  for (const StemCase& c : std::vector<StemCase>{{"/x/Fotos.2024.zip", "Fotos.2024"},
                                                 {"/x/datos.tar.gz", "datos.tar"},
                                                 {"/x/fotos.zip.001", "fotos.zip"},
                                                 {"/x/.zip", ".zip"},
                                                 {"/x/sin_punto", "sin_punto"},
                                                 {"/x/..zip", "archivo"},
                                                 {"/x/...zip", "archivo"},
                                                 {"/", "archivo"}}) {
    EXPECT_EQ(opened_entry_stem(c.archive), c.stem) << c.archive;
  }
  struct LeafCase {
    std::string_view name;
    std::optional<std::string> leaf;
  };
  // Both separators count, mixed ones too; a trailing separator, "." or "..", or an embedded NUL
  // gives none. The NUL case is built with an explicit length of 5.
  for (const LeafCase& c : std::vector<LeafCase>{{"docs/informe.pdf", "informe.pdf"},
                                                 {"informe.pdf", "informe.pdf"},
                                                 {"docs\\sub\\informe.pdf", "informe.pdf"},
                                                 {"a\\b/c", "c"},
                                                 {"docs/", std::nullopt},
                                                 {"..", std::nullopt},
                                                 {"a/.", std::nullopt},
                                                 {"a\\..", std::nullopt},
                                                 {std::string_view("a/x\0y", 5), std::nullopt}}) {
    EXPECT_EQ(opened_entry_leaf(c.name), c.leaf) << c.name;
  }
}

}  // namespace
}  // namespace morvek::app
