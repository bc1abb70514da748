/*
 * Checks the quick commands against real files in a temporary folder. The fixture points the
 * context's program folder there, reads JSON argument text through read_arguments with the same
 * specs the commands take, and compares path records as compact JSON. Cases cover records for
 * missing, folder, archive, plain and odd paths, order and duplicates, output suggestions, where
 * the notices file is found and opened, and how resource_path chooses between its two places.
 */
#include "app/short_commands.h"

#include <gtest/gtest.h>

#include "app/program_files.h"
#include "app/recording_opener.h"
#include "app/test_fakes.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

class ShortCommandsTest : public ::testing::Test, protected testing::BackendDoubles {
 protected:
  // Parses `args` against `specs` under `name`, then runs `command` with the fixture's context, so
  // the command sees its arguments as read_arguments builds them.
  CommandOutcome run(CommandOutcome (*command)(CommandContext&, const CommandArgs&),
                     std::string_view name, std::vector<ArgSpec> specs, const char* args) {
    auto read = read_arguments(name, specs, Json::parse(args));
    EXPECT_TRUE(read);
    return command(context, *read);
  }
  // Building the argument text with Json escapes any path correctly; the single record comes back
  // as compact text for an exact comparison.
  std::string inspect(const std::string& path) {
    Json args{{"paths", Json::array({path})}};
    const auto result =
        run(inspect_paths, "inspect_paths", {{"paths", ArgKind::TextList}}, args.dump().c_str());
    return dump_compact(result->at(0));
  }
  std::string suggest(const char* args) {
    const auto result = run(suggest_output, "suggest_output",
                            {{"inputs", ArgKind::TextList}, {"format", ArgKind::OptionalText}}, args);
    return result->get<std::string>();
  }

  void SetUp() override { context.program_folder = temp.path(); }

  morvek::testing::TempFolder temp;
};

TEST_F(ShortCommandsTest, InspectPathsRecords) {
  // 1536 bytes is 1.5 × 1024, so this record shows size_h 1.5 KB.
  morvek::testing::write_file(temp / "datos.zip", std::string(1536, 'x'));
  morvek::testing::write_file(temp / "notas.txt", "hola");
  std::filesystem::create_directory(temp / "fotos.zip");
  const std::string base = temp.path().string();
  struct Case {
    std::string path;
    std::string record;
  };
  // base/a/.. has no name part, so name falls back to the whole text, and since a does not exist
  // the path is missing, with size_h 0 B.
  const std::vector<Case> cases = {
      {base + "/nada.zip", R"({"path":")" + base + R"(/nada.zip","name":"nada.zip","is_dir":false,"is_archive":false,"format":"zip","exists":false,"size":0,"size_h":"0 B"})"},
      {base + "/fotos.zip", R"({"path":")" + base + R"(/fotos.zip","name":"fotos.zip","is_dir":true,"is_archive":false,"format":"zip","exists":true,"size":0,"size_h":""})"},
      {base + "/datos.zip", R"({"path":")" + base + R"(/datos.zip","name":"datos.zip","is_dir":false,"is_archive":true,"format":"zip","exists":true,"size":1536,"size_h":"1.5 KB"})"},
      {base + "/notas.txt", R"({"path":")" + base + R"(/notas.txt","name":"notas.txt","is_dir":false,"is_archive":false,"format":"","exists":true,"size":4,"size_h":"4 B"})"},
      {"/", R"({"path":"/","name":"/","is_dir":true,"is_archive":false,"format":"","exists":true,"size":0,"size_h":""})"},
      {base + "/a/..", R"({"path":")" + base + R"(/a/..","name":")" + base + R"(/a/..","is_dir":false,"is_archive":false,"format":"","exists":false,"size":0,"size_h":"0 B"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(c.path), c.record) << c.path;
}

TEST_F(ShortCommandsTest, InspectPathsKeepsOneRecordPerPathInOrder) {
  const auto result = run(inspect_paths, "inspect_paths", {{"paths", ArgKind::TextList}},
                          R"({"paths":["/nope/b","/nope/a","/nope/b"]})");
  // The same path given twice still yields two records, in the order given, so the count is 3.
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0]["path"], "/nope/b");
  EXPECT_EQ((*result)[1]["path"], "/nope/a");
}

TEST_F(ShortCommandsTest, SuggestOutput) {
  morvek::testing::write_file(temp / "informe.txt", "x");
  const std::string file = (temp / "informe.txt").string();
  EXPECT_EQ(suggest(R"({"inputs":[]})"), "");
  EXPECT_EQ(suggest((R"({"inputs":[")" + file + R"("]})").c_str()), (temp / "informe.zip").string());
  // lz4 does not give a format here, so the suggestion falls back to zip; targz gives
  // informe.tar.gz in place of informe.txt.
  EXPECT_EQ(suggest((R"({"inputs":[")" + file + R"("],"format":"lz4"})").c_str()),
            (temp / "informe.zip").string());
  EXPECT_EQ(suggest((R"({"inputs":[")" + file + R"("],"format":"targz"})").c_str()),
            (temp / "informe.tar.gz").string());
}

// With no notices file, about reports null and open_notices fails with the fixed name without
// calling the opener. A copy under resources is ignored, TERCEROS.md is used alone, and
// TERCEROS.txt wins once both exist. The opener's failure text becomes the error detail.
TEST_F(ShortCommandsTest, NoticesFileBesideTheProgramOnly) {
  const CommandArgs none = *read_arguments("x", {}, Json::object());
  EXPECT_TRUE(about_info(context, none)->at("notices").is_null());
  const CommandOutcome missing = open_notices(context, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "E_IO\x01TERCEROS.txt");
  EXPECT_TRUE(opener.log().empty());

  morvek::testing::write_file(temp / "resources" / "TERCEROS.txt", "no aquí");
  EXPECT_TRUE(about_info(context, none)->at("notices").is_null());

  morvek::testing::write_file(temp / "TERCEROS.md", "md");
  EXPECT_EQ(about_info(context, none)->at("notices"), (temp / "TERCEROS.md").string());
  morvek::testing::write_file(temp / "TERCEROS.txt", "txt");
  EXPECT_EQ(about_info(context, none)->at("notices"), (temp / "TERCEROS.txt").string());

  ASSERT_TRUE(open_notices(context, none));
  ASSERT_EQ(opener.log().size(), 1u);
  EXPECT_EQ(opener.log()[0].action, "open_path");
  EXPECT_EQ(opener.log()[0].target, (temp / "TERCEROS.txt").string());

  opener.fail_with("sin programa asociado");
  const CommandOutcome failed = open_notices(context, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "E_IO\x01sin programa asociado");

  // With no program folder there is nowhere to look, so notices is null.
  context.program_folder.reset();
  EXPECT_TRUE(about_info(context, none)->at("notices").is_null());
}

// resource_path prefers the resources folder over the folder itself, and returns none for no
// folder or no file. It also returns none for a folder that carries the resource's name.
TEST(ResourcePath, ResourcesFolderFirstThenBesideTheProgram) {
  morvek::testing::TempFolder temp;
  EXPECT_EQ(resource_path(temp.path(), "kordel"), std::nullopt);
  EXPECT_EQ(resource_path(std::nullopt, "kordel"), std::nullopt);
  morvek::testing::write_file(temp / "kordel", "beside");
  EXPECT_EQ(resource_path(temp.path(), "kordel"), temp / "kordel");
  morvek::testing::write_file(temp / "resources" / "kordel", "in resources");
  EXPECT_EQ(resource_path(temp.path(), "kordel"), temp / "resources" / "kordel");
  std::filesystem::create_directories(temp / "resources" / "Morvek.msix");
  EXPECT_EQ(resource_path(temp.path(), "Morvek.msix"), std::nullopt);
}

}  // namespace
}  // namespace morvek::app
