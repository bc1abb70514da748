/*
 * Tests the compress command end to end through the dispatcher. It covers the defaults and the
 * suggested output name, refusals made while arguments are read (bare texts) and refusals the
 * engine answers (error codes), and a write failure that must name the user's output. It also
 * covers options reaching the writers, progress events and cancel. Every case runs in the
 * CommandTest fixture, so its files lie under the per-test folder.
 */
#include "app/compress_command.h"

#include <gtest/gtest.h>

#include "app/command_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::read_file;
using morvek::testing::write_file;

class CompressCommandTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // 5000 bytes here plus the 3 of b.txt give the 5003 bytes_in checked by the defaults test.
    write_file(docs / "a.txt", std::string(5000, 'a'));
    write_file(docs / "b.txt", "bbb");
  }

  CommandOutcome compress(const Json& args) { return call("compress", args); }

  Json inputs() const { return Json::array({(docs / "a.txt").string(), (docs / "b.txt").string()}); }

  const fs::path docs = temp / "docs";
};

TEST_F(CompressCommandTest, DefaultsWriteABalancedZipUnderTheSuggestedName) {
  // Two runs fall back to the suggested name: one with no output key, and one whose output is only
  // spaces and a no-break space. The second run finds docs.zip already taken.
  for (const char* output : {"absent", "  \u00A0"}) {
    Json args{{"inputs", inputs()}};
    if (std::string_view(output) != "absent") args["output"] = output;
    const CommandOutcome result = compress(args);
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : result->items()) keys.push_back(key);
    // The order of the keys is part of the answer, not only their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"output", "files", "dirs", "bytes_in", "bytes_out",
                                              "bytes_in_h", "bytes_out_h", "ratio", "ms",
                                              "skipped"}));
    EXPECT_EQ((*result)["files"], 2);
    EXPECT_EQ((*result)["bytes_in"], 5003);
    // 5003 / 1024 is about 4.886, shown as "4.9 KB".
    EXPECT_EQ((*result)["bytes_in_h"], "4.9 KB");
  }
  // The second run finds docs.zip taken.
  EXPECT_EQ(read_file(docs / "docs.zip").substr(0, 4), "PK\x03\x04");
  EXPECT_TRUE(fs::is_regular_file(docs / "docs (2).zip"));
  // Deflated, not stored: 5000 equal bytes shrink.
  EXPECT_LT(fs::file_size(docs / "docs.zip"), 1000u);
}

TEST_F(CompressCommandTest, PreparationRefusalsAreBareSpanishTextsAndLeaveTheCancelFlag) {
  struct Case {
    Json extra;
    std::string error;
  };
  // Only the ASCII letters of the level word are lowered in the message, so RÁPIDO shows as
  // rÁpido. In the third case the level is read before the format, so the level's sentence wins.
  const std::vector<Case> cases = {
      {{{"level", "RÁPIDO"}}, "Nivel de compresión inválido: rÁpido"},
      {{{"format", "lz4"}}, "Formato no soportado: lz4"},
      {{{"level", "turbo"}, {"format", "lz4"}}, "Nivel de compresión inválido: turbo"},
  };
  for (const Case& c : cases) {
    // The flag is set before each call; a refusal made during preparation must leave it set, as
    // checked below.
    cancel.store(true);
    Json args{{"inputs", inputs()}, {"output", (temp / "x.zip").string()}};
    args.update(c.extra);
    const CommandOutcome result = compress(args);
    ASSERT_FALSE(result) << c.extra;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(cancel.load()) << c.extra;
    EXPECT_FALSE(fs::exists(temp / "x.zip"));
  }
}

TEST_F(CompressCommandTest, EngineRefusalsAnswerErrorCodes) {
  const std::string missing = (temp / "falta.txt").string();
  const std::string out = (temp / "nada" / "x").string();
  struct Case {
    Json args;
    std::string error;
  };
  // A gz of two files and a gz of one folder both answer E_GZ_UNO. The read-only and password
  // cases come back with their detail attached to the code.
  const std::vector<Case> cases = {
      {{{"inputs", inputs()}, {"output", out}, {"format", "rar"}}, "E_SOLO_LECTURA\x01rar"},
      {{{"inputs", inputs()}, {"output", out}, {"format", "targz"}, {"password", "clave"}},
       "E_FORMATO\x01tar.gz no soporta contraseña"},
      {{{"inputs", inputs()}, {"output", out}, {"format", "gz"}}, "E_GZ_UNO"},
      {{{"inputs", Json::array({docs.string()})}, {"output", out}, {"format", "gz"}}, "E_GZ_UNO"},
      {{{"inputs", Json::array({missing})}, {"output", out}}, "E_NO_EXISTE\x01" + missing},
      {{{"inputs", Json::array()}, {"output", out}}, "E_NADA"},
  };
  for (const Case& c : cases) {
    const CommandOutcome result = compress(c.args);
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
  // No case creates the output's folder, because each refusal comes before it is made.
  EXPECT_FALSE(fs::exists(temp / "nada"));

  // The output lies inside the selected folder docs, so it is refused with an E_IO code and x.zip
  // is never written.
  const CommandOutcome into_input =
      compress({{"inputs", Json::array({docs.string()})}, {"output", (docs / "x.zip").string()}});
  ASSERT_FALSE(into_input);
  EXPECT_TRUE(into_input.error().starts_with("E_IO\x01")) << into_input.error();
  EXPECT_FALSE(fs::exists(docs / "x.zip"));
}

// A full disk (here: files may not grow past a limit) answers E_IO with the output the
// user chose as its detail, also when a split archive is first written under another name.
TEST_F(CompressCommandTest, AWriteFailureNamesTheOutputInTheErrorCode) {
  // 300 000 random bytes barely compress, so every archive of them outgrows the 64 KiB limit.
  write_file(temp / "grande.bin", morvek::testing::random_bytes(300'000, 5));
  struct Case {
    Json extra;
    const char* output;
  };
  const std::vector<Case> cases = {
      {{{"format", "targz"}}, "copia.tar.gz"},
      {{{"format", "7z"}, {"volumeSize", 1u}}, "copia.7z"},
  };
  for (const Case& c : cases) {
    const fs::path output = temp / "salida" / c.output;
    Json args{{"inputs", Json::array({(temp / "grande.bin").string()})}, {"output", output.string()}};
    args.update(c.extra);
    CommandOutcome result;
    {
      // The limit lasts only for the call, so the checks that follow are not bound by it.
      morvek::testing::FileSizeLimit limit(64 * 1024);
      result = compress(args);
    }
    ASSERT_FALSE(result) << c.output;
    // The detail is the I/O sentence with the user's output path and the text for EFBIG.
    EXPECT_EQ(result.error(), "E_IO\x01IO error for operation on " + output.string() + ": " +
                                  platform::IoError::from_errno(EFBIG).text());
    // is_empty needs the folder to exist, so salida was created, yet no temporary file or volume
    // was left in it.
    EXPECT_TRUE(fs::is_empty(temp / "salida")) << c.output;
  }
}

TEST_F(CompressCommandTest, OptionsReachTheWriters) {
  // 7z with a password and hidden names: no listing without the password.
  const fs::path hidden = temp / "salida" / "oculto.7z";
  ASSERT_TRUE(compress({{"inputs", inputs()}, {"output", hidden.string()}, {"format", "7z"},
                        {"level", "rapido"}, {"password", "clave"}, {"encryptNames", true}}));
  // An empty -p gives no password, so a 7z with encrypted names cannot be listed; testing with the
  // right password succeeds.
  EXPECT_NE(morvek::testing::run_tool({"7zz", "l", "-p", hidden.string()}).exit_code, 0);
  EXPECT_EQ(morvek::testing::run_tool({"7zz", "t", "-pclave", hidden.string()}).exit_code, 0);

  // An empty password is none: a tar.gz is written.
  const fs::path plain = temp / "salida" / "plano.tar.gz";
  ASSERT_TRUE(compress({{"inputs", inputs()}, {"output", plain.string()}, {"format", "targz"},
                        {"password", ""}}));
  // The empty password counts as none, so tar.gz is accepted and a gzip header is written.
  EXPECT_EQ(read_file(plain).substr(0, 2), "\x1F\x8B");

  // A volume size splits; the result names the first volume.
  write_file(temp / "grande.bin", morvek::testing::random_bytes(1536 * 1024, 2));
  const fs::path split = temp / "salida" / "partes.zip";
  const CommandOutcome volumes =
      compress({{"inputs", Json::array({(temp / "grande.bin").string()})},
                {"output", split.string()}, {"level", "store"}, {"volumeSize", 1u}});
  ASSERT_TRUE(volumes) << volumes.error();
  EXPECT_EQ((*volumes)["output"], split.string() + ".001");
  EXPECT_TRUE(fs::is_regular_file(split.string() + ".002"));
  // When split, nothing is left under the output's own name.
  EXPECT_FALSE(fs::exists(split));
}

TEST_F(CompressCommandTest, ReportsProgressAndEndsWithTheWholeCount) {
  for (int i = 0; i < 4; ++i) {
    write_file(temp / "mucho" / ("f" + std::to_string(i)), morvek::testing::random_bytes(1 << 20, i));
  }
  // Each clock reading advances 40 ms, so time passes between progress checks without real
  // waiting.
  clock.step_each_reading(std::chrono::milliseconds(40));
  const fs::path output = temp / "mucho.tar";
  const CommandOutcome result = compress(
      {{"inputs", Json::array({(temp / "mucho").string()})}, {"output", output.string()},
       {"format", "tar"}});
  ASSERT_TRUE(result) << result.error();
  const auto emitted = events.events();
  ASSERT_GE(emitted.size(), 3u);
  for (const auto& [name, payload] : emitted) {
    EXPECT_EQ(name, "progress");
    const Json p = Json::parse(payload);
    EXPECT_LE(p["done"].get<uint64_t>(), p["total"].get<uint64_t>()) << payload;
  }
  EXPECT_EQ(Json::parse(emitted.back().second),
            Json::parse(R"({"done":4194304,"total":4194304,"current":""})"));
  // A middle event names the file being written, under mucho/.
  EXPECT_NE(emitted[1].second.find("\"current\":\"mucho/f"), std::string::npos)
      << emitted[1].second;
}

TEST_F(CompressCommandTest, CancelAnswersCancelledAndLeavesNoArchive) {
  for (const char* format : {"zip", "7z", "tarxz", "xz"}) {
    // Rewritten for each format, 4 MiB of random bytes.
    write_file(temp / "grande.bin", morvek::testing::random_bytes(4 << 20, 9));
    clock.step_each_reading(std::chrono::milliseconds(40));
    // events.cancel_at_progress(2, cancel) ties the run's cancel flag to the emitted progress
    // events.
    events.cancel_at_progress(2, cancel);
    const fs::path output = temp / (std::string("cancelado.") + format);
    const CommandOutcome result = compress({{"inputs", Json::array({(temp / "grande.bin").string()})},
                                            {"output", output.string()},
                                            {"format", format}});
    ASSERT_FALSE(result) << format;
    EXPECT_EQ(result.error(), "CANCELLED");
    // A cancelled run leaves no file at the output in any of the four formats.
    EXPECT_FALSE(fs::exists(output)) << format;
  }
}

}  // namespace
}  // namespace morvek::app
