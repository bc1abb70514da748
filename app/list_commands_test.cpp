/*
 * Checks the file-time conversion with fixed tick counts, and extract_dir_for against tables of
 * made-up listings. It then runs list_archive and suggest_extract_dir through `call` on real
 * archives. These are a zip made by compress_archive, a broken zip, absent paths, RAR fixtures and
 * one sample archive per format. Expected output is compared as exact compact JSON text or as
 * values.
 */
#include "app/list_commands.h"

#include <set>

#include <gtest/gtest.h>

#include "app/command_test_support.h"
#include "app/compress_dispatch.h"
#include "core/common/naming.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::write_file;

// 1970-01-01 in file time ticks, the same value as kUnixEpochTicks.
constexpr platform::FileTime kEpoch = 116'444'736'000'000'000;

TEST(UnixSecondsTowardZero, TruncatesOnBothSidesOf1970) {
  EXPECT_EQ(unix_seconds_toward_zero(kEpoch), 0);
  EXPECT_EQ(unix_seconds_toward_zero(kEpoch + 15'000'000), 1);
  // 15,000,000 ticks is 1.5 s. Before the epoch, truncation gives -1; after it, 1.
  EXPECT_EQ(unix_seconds_toward_zero(kEpoch - 15'000'000), -1);
  EXPECT_EQ(unix_seconds_toward_zero(kEpoch + 17'000'000'000'000), 1'700'000);
  // Tick zero lies before 1970, so it gives a large negative count of seconds.
  EXPECT_EQ(unix_seconds_toward_zero(0), -11'644'473'600);
}

// extract_dir_for reads only the names and folder flags, so every other field is left fixed.
ArchiveListing listing_of(std::vector<std::pair<std::string, bool>> names) {
  ArchiveListing listing;
  for (auto& [name, is_dir] : names) listing.entries.push_back({name, 0, is_dir, false, {}});
  return listing;
}

TEST(ExtractDirFor, OneTopFolderExtractsBesideTheArchive) {
  const fs::path archive = "/descargas/proyecto.zip";
  const fs::path beside = "/descargas";
  const fs::path fallback = default_extract_dir(archive);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> entries;
    fs::path expected;
  };
  // `beside` is the archive's own folder and `fallback` the default folder. "./ and a plain name"
  // gives "proyecto" for both entries once the "." is skipped, so the answer is `beside`. "only
  // ./" leaves no candidate at all, so it falls back.
  const std::vector<Case> cases = {
      {"one top folder",
       {{"proyecto/", true}, {"proyecto/a.txt", false}, {"proyecto/sub/b.txt", false}}, beside},
      {"a top-level file", {{"a.txt", false}, {"proyecto/b.txt", false}}, fallback},
      {"a top-level file after the folder", {{"proyecto/b.txt", false}, {"a.txt", false}},
       fallback},
      {"two top folders", {{"proyecto/a.txt", false}, {"otro/b.txt", false}}, fallback},
      {"no entries", {}, fallback},
      {"leading slashes", {{"/proyecto/a.txt", false}, {"/proyecto/b.txt", false}}, beside},
      {"a folder entry without a slash", {{"vacia", true}}, beside},
      {"case matters", {{"Proyecto/a.txt", false}, {"proyecto/b.txt", false}}, fallback},
      {"an empty first component", {{"//", false}}, fallback},
      {"a folder entry of slashes alone", {{"/", true}, {"proyecto/a.txt", false}}, fallback},
      {"a later folder entry of slashes", {{"proyecto/a.txt", false}, {"//", true}}, fallback},
      // "." components are skipped: "./a" and "./b" are two top-level items.
      {"./ then one folder", {{"./", true}, {"./proyecto/", true}, {"./proyecto/a.txt", false}},
       beside},
      {"./ then two files", {{"./", true}, {"./a.txt", false}, {"./b.txt", false}}, fallback},
      {"./ and a plain name", {{"./proyecto/a.txt", false}, {"proyecto/b.txt", false}}, beside},
      {"only ./", {{"./", true}}, fallback},
  };
  for (const Case& c : cases) {
    // Each failure message names its case.
    EXPECT_EQ(extract_dir_for(archive, listing_of(c.entries)), c.expected) << c.what;
  }
}

TEST(ExtractDirFor, StreamsAndPathsWithoutAFolder) {
  const ArchiveListing one_folder = listing_of({{"proyecto/a.txt", false}});
  // A .txt.gz is a single stream and falls back even with one folder. A .tar.gz is not a single
  // stream, so its folder is used. A bare name has no parent, so the answer is an empty path.
  EXPECT_EQ(extract_dir_for("/x/datos.txt.gz", one_folder), default_extract_dir("/x/datos.txt.gz"));
  EXPECT_EQ(extract_dir_for("/x/datos.tar.gz", one_folder), fs::path("/x"));
  EXPECT_EQ(extract_dir_for("proyecto.zip", one_folder), fs::path());
}

class ListCommandsTest : public testing::CommandTest {};

TEST_F(ListCommandsTest, ListArchiveRecordsInOrder) {
  write_file(temp / "fuente/proyecto/a.txt", std::string(1536, 'a'));
  const fs::path file = temp / "fuente/proyecto/a.txt";
  // An even second: zip keeps times to two seconds.
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000))));
  // The folder's time is set after the file is written, since creating the file inside it would
  // change the folder's time.
  fs::last_write_time(temp / "fuente/proyecto",
                      fs::file_time_type::clock::from_sys(
                          std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000))));
  CompressRequest request;
  request.inputs = {temp / "fuente/proyecto"};
  request.output = temp / "proyecto.zip";
  ASSERT_TRUE(compress_archive(request, {}));

  // An absent password and an empty one must give the same listing. The empty one is sent only
  // when it is a string. 1536 bytes shows as "1.5 KB".
  for (const Json& password : {Json(), Json("")}) {
    Json args{{"archive", request.output.string()}};
    if (password.is_string()) args["password"] = password;
    const CommandOutcome result = call("list_archive", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(dump_compact(*result),
              R"({"entries":[)"
              R"({"name":"proyecto/","size":0,"size_h":"0 B","is_dir":true,"encrypted":false,"modified":1600000000},)"
              R"({"name":"proyecto/a.txt","size":1536,"size_h":"1.5 KB","is_dir":false,"encrypted":false,"modified":1700000000}],)"
              R"("needs_password":false,"names_hidden":false,"format":"zip"})");
  }
}

TEST_F(ListCommandsTest, ListErrors) {
  write_file(temp / "notas.txt", "texto");
  const std::string notes = (temp / "notas.txt").string();
  const std::string absent_notes = (temp / "otras.txt").string();
  // The present file and the absent one both fail on the name's format, before any read. The error
  // is the code, a \x01 byte, then the path.
  for (const std::string& path : {notes, absent_notes}) {
    const CommandOutcome result = call("list_archive", {{"archive", path}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "E_FORMATO\x01" + path);
  }
  const CommandOutcome missing = call("list_archive", {{"archive", (temp / "x.zip").string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("E_IO\x01")) << missing.error();
  // A file with a zip name but other content gets E_ZIP, not E_IO.
  write_file(temp / "roto.zip", "esto no es un zip");
  const CommandOutcome broken = call("list_archive", {{"archive", (temp / "roto.zip").string()}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("E_ZIP\x01")) << broken.error();
}

TEST_F(ListCommandsTest, EncryptedRarReportsItsFlags) {
  // Without a password the listing still succeeds and reports both flags. With the right password,
  // entries appear.
  const fs::path hidden = testing::copy_rar_fixture(temp.path(), "rar5-hpsw.rar");
  const CommandOutcome result = call("list_archive", {{"archive", hidden.string()}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE((*result)["needs_password"].get<bool>());
  EXPECT_TRUE((*result)["names_hidden"].get<bool>());
  EXPECT_EQ((*result)["format"], "rar");
  const CommandOutcome opened =
      call("list_archive", {{"archive", hidden.string()}, {"password", "password"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE((*opened)["entries"].empty());
}

TEST_F(ListCommandsTest, SuggestExtractDirThroughTheEngine) {
  write_file(temp / "fuente/proyecto/a.txt", "a");
  CompressRequest request;
  request.inputs = {temp / "fuente/proyecto"};
  request.output = temp / "descargas" / "proyecto.zip";
  ASSERT_TRUE(compress_archive(request, {}));
  write_file(temp / "roto.zip", "esto no es un zip");

  struct Case {
    fs::path archive;
    std::string expected;
  };
  // The broken zip, the absent 7z and the text file all get the default folder, since their
  // listings fail. The zip of one folder and the RAR fixture get the temporary folder.
  const std::vector<Case> cases = {
      {request.output, (temp / "descargas").string()},
      {temp / "roto.zip", (temp / "roto").string()},
      {temp / "falta.7z", (temp / "falta").string()},
      {temp / "notas.txt", (temp / "notas").string()},
      {testing::copy_rar_fixture(temp.path()), temp.path().string()},  // all under "sub/"
  };
  for (const Case& c : cases) {
    const CommandOutcome result = call("suggest_extract_dir", {{"archive", c.archive.string()}});
    ASSERT_TRUE(result) << c.archive;
    EXPECT_EQ(*result, c.expected) << c.archive;
  }
}

// list_archive and suggest_extract_dir over an archive of each format the engine reads.
class ListEveryFormatTest : public testing::CommandTest,
                            public ::testing::WithParamInterface<Format> {};

TEST_P(ListEveryFormatTest, ListsTheSampleAndSuggestsItsFolder) {
  const auto made = testing::make_sample_archive(GetParam(), temp.path());
  ASSERT_TRUE(made);
  // Formats with no reader in list_entries yet are skipped, not failed.
  if (testing::no_reader_yet(*made)) {
    GTEST_SKIP() << format_extension(GetParam()) << ": list_entries has no reader row yet";
  }
  const CommandOutcome result = call("list_archive", {{"archive", made->string()}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["format"], format_id(GetParam()));
  std::set<std::string> files;
  for (const Json& entry : (*result)["entries"]) {
    if (!entry["is_dir"].get<bool>()) files.insert(entry["name"].get<std::string>());
  }
  const CommandOutcome suggested = call("suggest_extract_dir", {{"archive", made->string()}});
  ASSERT_TRUE(suggested);
  // The RAR sample is checked only by its file count. Single-stream samples hold one file named
  // "muestra" and fall back to the default folder. All other formats must list the same three
  // files under "proyecto/".
  if (GetParam() == Format::Rar) {
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(*suggested, temp.path().string());
  } else if (is_single_stream(GetParam())) {
    EXPECT_EQ(files, std::set<std::string>{"muestra"});
    EXPECT_EQ(*suggested, default_extract_dir(*made).string());
  } else {
    EXPECT_EQ(files, (std::set<std::string>{"proyecto/a.txt", "proyecto/sub/b.bin",
                                            "proyecto/sub/vacio.txt"}));
    EXPECT_EQ(*suggested, temp.path().string());
  }
}

// The suite runs once for each format in kEveryFormat, with test names from format_test_name.
INSTANTIATE_TEST_SUITE_P(Formats, ListEveryFormatTest,
                         ::testing::ValuesIn(testing::kEveryFormat),
                         testing::format_test_name);

}  // namespace
}  // namespace morvek::app
