/*
 * Exercises add_to_archive and remove_from_archive end to end through the dispatcher fixture.
 * Archives are built with python's zipfile, 7zz or zip, edited through call, and read back with
 * the project's ZipArchive and with 7zz, unzip and python as peers. ZipEditCommandTest holds the
 * shared archive path and helpers for outcomes, refusals and encrypted entries.
 * ZipEditProgressTest adds a large replaced entry and a stepping clock for progress and cancel.
 * ZipEditTogetherTest holds one edit at its first progress question while another runs, in this
 * process or in a forked child through EditInAnotherProcess. Refusal tests snapshot the folder
 * first to prove nothing changed.
 */
#include "app/zip_edit_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "app/command_test_support.h"
#include "app/progress_events.h"
#include "core/write/zip_edit.h"
#include "core/zip/zip_reader.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;
using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::run_tool;
using morvek::testing::write_file;
using testing::read_tree;

// Words in an order that no two deflate levels compress alike.
std::string wordy_text(size_t words, uint32_t seed) {
  // Twelve words, so the modulo in the loop picks an index from 0 to 11.
  static constexpr std::string_view kWords[] = {"archivo", "carpeta", "nube",   "piedra",
                                                "luz",     "camino",  "sol",    "mar",
                                                "viento",  "noche",   "libro",  "puerta"};
  std::string text;
  uint32_t x = seed;
  for (size_t i = 0; i < words; ++i) {
    // A linear congruential step, so the same seed always yields the same text and each reference
    // comparison is repeatable.
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % std::size(kWords)];
    // About one word in nine is followed by a newline instead of a space.
    text += (x >> 8) % 9 == 0 ? '\n' : ' ';
  }
  return text;
}

// Builds the JSON string arrays used as "inputs" and "names".
Json texts(std::initializer_list<std::string> items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// Every path below `folder` with its size (folders as -1): what a failed call must leave.
std::map<std::string, int64_t> snapshot(const fs::path& folder) {
  std::map<std::string, int64_t> seen;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    // symlink_status does not follow links, so a link, fifo or folder is recorded as -1 rather
    // than with its target's size.
    const auto status = item.symlink_status();
    // Keys are relative to `folder`, so two snapshots of the same tree compare equal wherever the
    // temp folder lives.
    seen[item.path().lexically_relative(folder).string()] =
        fs::is_regular_file(status) ? static_cast<int64_t>(fs::file_size(item.path())) : -1;
  }
  return seen;
}

class ZipEditCommandTest : public testing::CommandTest {
 protected:
  // A zip written by python's zipfile: names ending in '/' are folders, the others hold
  // "contenido de <name>".
  void python_zip(const fs::path& out, const std::vector<std::string>& names) {
    // Entries are deflated; a name ending in '/' gets empty content, which zipfile stores as a
    // folder.
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for n in sys.argv[2:]:\n"
        "        z.writestr(n, '' if n.endswith('/') else 'contenido de ' + n)\n";
    std::vector<std::string> args = {"python3", "-c", script, out.string()};
    args.insert(args.end(), names.begin(), names.end());
    const auto run = run_tool(args);
    // An ASSERT in a void helper only returns from the helper; the calling test keeps running with
    // the failure recorded.
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }

  // secret.txt encrypted with AES-256 under "clave", plain.txt and other.txt not.
  void encrypted_zip(const fs::path& out) {
    // 5000 bytes plus "fin" makes an entry large enough that a damaged or truncated copy would
    // show in the extracted content.
    write_file(temp / "cifr/secret.txt", std::string(5000, 's') + "fin");
    write_file(temp / "cifr/plain.txt", "plano");
    write_file(temp / "cifr/other.txt", "otro");
    // The first run writes only secret.txt with AES-256; the second adds the plain files to the
    // same archive without a password, so one zip mixes both kinds.
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-mem=AES256", "-pclave", "-bd", "-bso0",
                        out.string(), "secret.txt"},
                       temp / "cifr")
                  .exit_code,
              0);
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-bd", "-bso0", out.string(), "plain.txt",
                        "other.txt"},
                       temp / "cifr")
                  .exit_code,
              0);
    // The sources are removed so they do not appear in later snapshots or trees of the temp
    // folder.
    fs::remove_all(temp / "cifr");
  }

  static std::vector<zip::ZipEntry> entries_of(const fs::path& zip_path) {
    auto zip = zip::ZipArchive::open_file(zip_path);
    // EXPECT rather than ASSERT: a zip that cannot be opened marks the test failed but yields an
    // empty list, so callers keep comparing.
    EXPECT_TRUE(zip.has_value()) << zip_path;
    return zip ? zip->entries() : std::vector<zip::ZipEntry>{};
  }
  static std::vector<std::string> names_of(const fs::path& zip_path) {
    std::vector<std::string> names;
    for (const auto& entry : entries_of(zip_path)) names.push_back(entry.name);
    return names;
  }

  // What 7zz extracts from `zip_path` (file name -> content), after `7zz t` passed.
  std::map<std::string, std::string> peer_contents(const fs::path& zip_path,
                                                   const std::string& password = "") {
    // The option is passed even without a password, as a bare "-p".
    const std::string p = "-p" + password;
    const auto tested = run_tool({"7zz", "t", p, "-bd", zip_path.string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    const fs::path out = temp / "peer";
    // Clearing the folder first keeps files from an earlier extraction out of this tree; clearing
    // it after keeps it out of snapshots.
    fs::remove_all(out);
    const auto extracted = run_tool({"7zz", "x", "-y", p, "-bd", "-o" + out.string(), zip_path.string()});
    EXPECT_EQ(extracted.exit_code, 0) << extracted.output;
    auto tree = read_tree(out);
    fs::remove_all(out);
    return tree;
  }

  // unzip -t and python's zipfile (which reads every plain entry and checks its CRC)
  // accept the archive.
  static void expect_peers_accept(const fs::path& zip_path, bool encrypted) {
    // unzip -t runs only on archives without encryption.
    if (!encrypted) {
      const auto tested = run_tool({"unzip", "-tq", zip_path.string()});
      EXPECT_EQ(tested.exit_code, 0) << tested.output;
    }
    // Entries with flag bit 0 set must use method 99 and are not read; every other entry is read
    // in full, which makes zipfile check its CRC.
    const auto python = run_tool(
        {"python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "for i in z.infolist():\n"
         "    if i.flag_bits & 1:\n"
         "        assert i.compress_type == 99, (i.filename, i.compress_type)\n"
         "    else:\n"
         "        z.read(i)\n",
         zip_path.string()});
    EXPECT_EQ(python.exit_code, 0) << python.output;
  }

  CommandOutcome add(Json args) {
    // The fixture's archive always replaces any "archive" in `args`.
    args["archive"] = archive.string();
    return call("add_to_archive", args);
  }
  CommandOutcome remove(Json args) {
    args["archive"] = archive.string();
    return call("remove_from_archive", args);
  }

  // temp belongs to CommandTest, whose members are built before this one, so the path is valid
  // here.
  const fs::path archive = temp / "copia.zip";
};

TEST_F(ZipEditCommandTest, AddsFilesAndFoldersAtEveryLevelAsCompressWouldWriteThem) {
  write_file(temp / "src/nuevo.txt", wordy_text(40000, 1));
  write_file(temp / "src/carpeta/sub/b.txt", wordy_text(3000, 2));
  const Json inputs = Json::array({(temp / "src/nuevo.txt").string(), (temp / "src/carpeta").string()});
  // The expected bytes_in counts only the two new files, not viejo.txt already in the archive.
  const uint64_t added_bytes =
      fs::file_size(temp / "src/nuevo.txt") + fs::file_size(temp / "src/carpeta/sub/b.txt");
  struct Case {
    std::optional<std::string> level;  // none: the argument is left out
    std::string same_as;               // the compress level it must match
  };
  // The first case leaves the level out to check that the default matches compress's "balanced";
  // "Max" checks that the word matches compress's "max" despite its capital.
  const std::vector<Case> cases = {
      {std::nullopt, "balanced"}, {"store", "store"}, {"fast", "fast"}, {"Max", "max"}};
  std::map<std::string, uint64_t> reference_sizes;
  python_zip(temp / "base.zip", {"viejo.txt"});
  // Each of the four levels runs once without and once with a password, eight runs in all;
  // `encrypted` comes from the first character.
  for (const char* password : {"", "clave"}) {
    for (const Case& c : cases) {
      const bool encrypted = *password != '\0';
      SCOPED_TRACE(c.same_as + (encrypted ? " with a password" : ""));
      // Each run starts from a fresh copy of base.zip, so runs do not see each other's additions.
      fs::copy_file(temp / "base.zip", archive, fs::copy_options::overwrite_existing);
      // Level and password are both in the name, so each combination gets its own reference, e.g.
      // "ref-maxclave.zip".
      const fs::path reference = temp / ("ref-" + c.same_as + password + ".zip");
      Json compress_args{{"inputs", inputs}, {"output", reference.string()}, {"level", c.same_as}};
      Json args{{"inputs", inputs}};
      if (c.level) args["level"] = *c.level;
      if (encrypted) compress_args["password"] = args["password"] = password;
      // compress writes the same inputs to a new zip, giving the entries the add must reproduce.
      ASSERT_TRUE(call("compress", compress_args));

      const CommandOutcome result = add(args);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ((*result)["output"], archive.string());
      // Counts cover the whole result archive: files are viejo.txt, nuevo.txt and b.txt (3),
      // folders are carpeta/ and carpeta/sub/ (2).
      EXPECT_EQ((*result)["files"], 3);
      EXPECT_EQ((*result)["dirs"], 2);
      EXPECT_EQ((*result)["bytes_in"], added_bytes) << "only the added bytes";
      EXPECT_EQ((*result)["bytes_out"], fs::file_size(archive));
      EXPECT_EQ((*result)["skipped"], Json::array());

      // The old entry first, then the new ones exactly as compress writes them at that level.
      const auto entries = entries_of(archive);
      const auto expected = entries_of(reference);
      // One more entry than the reference: the kept viejo.txt.
      ASSERT_EQ(entries.size(), expected.size() + 1);
      EXPECT_EQ(entries[0].name, "viejo.txt");
      EXPECT_FALSE(entries[0].encrypted()) << "a plain kept entry is copied as it was";
      for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const zip::ZipEntry& added = entries[i + 1];
        EXPECT_EQ(added.name, expected[i].name);
        EXPECT_EQ(added.compression, expected[i].compression);
        EXPECT_EQ(added.compressed_size, expected[i].compressed_size);
        // Only file entries are checked for encryption and method 99; folders are not.
        if (!added.is_dir()) {
          EXPECT_EQ(added.encrypted(), encrypted);
          if (encrypted) {
            EXPECT_EQ(added.method, 99);
            EXPECT_EQ(added.aes_strength, codec::AesStrength::Aes256);
          }
        }
      }
      // Sizes are kept only from plain runs, one per level name, four in all.
      if (!encrypted) {
        for (const auto& entry : expected) {
          if (entry.name == "nuevo.txt") reference_sizes[c.same_as] = entry.compressed_size;
        }
      }

      expect_peers_accept(archive, encrypted);
      EXPECT_EQ(peer_contents(archive, password),
                (std::map<std::string, std::string>{
                    {"viejo.txt", "contenido de viejo.txt"},
                    {"nuevo.txt", read_file(temp / "src/nuevo.txt")},
                    {"carpeta/sub/b.txt", read_file(temp / "src/carpeta/sub/b.txt")}}));
    }
  }
  // The levels differ on this text, so matching compress shows the level was the one asked.
  std::set<uint64_t> distinct;
  for (const auto& [level, size] : reference_sizes) distinct.insert(size);
  // If two levels gave the same size the set would hold fewer than four values and this would
  // fail.
  EXPECT_EQ(distinct.size(), reference_sizes.size());
}

TEST_F(ZipEditCommandTest, ReplacedEntriesMoveToTheEndAndCountOnce) {
  // Starts as fotos/, fotos/a.jpg, fotos/b.jpg, leeme.txt, z.txt; the add brings fotos/,
  // fotos/a.jpg and leeme.txt again.
  python_zip(archive, {"fotos/", "fotos/a.jpg", "fotos/b.jpg", "leeme.txt", "z.txt"});
  write_file(temp / "src/fotos/a.jpg", "foto nueva");
  write_file(temp / "src/leeme.txt", "leeme nuevo");
  const CommandOutcome result =
      add({{"inputs", Json::array({(temp / "src/fotos").string(), (temp / "src/leeme.txt").string()})}});
  ASSERT_TRUE(result) << result.error();
  // Kept entries keep their order (fotos/b.jpg, z.txt), then replaced ones follow in input order,
  // each appearing once.
  EXPECT_EQ(names_of(archive), (std::vector<std::string>{"fotos/b.jpg", "z.txt", "fotos/",
                                                         "fotos/a.jpg", "leeme.txt"}));
  // Files are b.jpg, z.txt, a.jpg and leeme.txt (4); the one folder is fotos/.
  EXPECT_EQ((*result)["files"], 4);
  EXPECT_EQ((*result)["dirs"], 1);
  // 21 is "foto nueva" (10 bytes) plus "leeme nuevo" (11 bytes); the kept entries add nothing.
  EXPECT_EQ((*result)["bytes_in"], 21);
  expect_peers_accept(archive, false);
  EXPECT_EQ(peer_contents(archive), (std::map<std::string, std::string>{
                                        {"fotos/a.jpg", "foto nueva"},
                                        {"fotos/b.jpg", "contenido de fotos/b.jpg"},
                                        {"leeme.txt", "leeme nuevo"},
                                        {"z.txt", "contenido de z.txt"}}));
}

TEST_F(ZipEditCommandTest, AnArchiveWithAnEncryptedEntryNeedsTheRightPassword) {
  encrypted_zip(archive);
  write_file(temp / "src/nuevo.txt", "nuevo");
  write_file(temp / "src/plain.txt", "plano nuevo");
  const Json adds_new = Json::array({(temp / "src/nuevo.txt").string()});
  const Json replaces_plain = Json::array({(temp / "src/plain.txt").string()});
  // The exact bytes and the whole-folder snapshot together show that a refusal neither rewrites
  // the archive nor leaves a temporary file.
  const std::string before = read_file(archive);
  const auto files_before = snapshot(temp.path());
  struct Refusal {
    Json inputs;
    std::optional<std::string> password;
    std::string error;
  };
  // A password is needed whenever the encrypted entry stays in the archive, even when only a new
  // name is added.
  const std::vector<Refusal> refusals = {
      {adds_new, std::nullopt, "PASSWORD_REQUIRED"},  // nothing replaced
      {replaces_plain, std::nullopt, "PASSWORD_REQUIRED"},
      {adds_new, "mala", "WRONG_PASSWORD"},  // the encrypted entry would be copied raw
      {replaces_plain, "mala", "WRONG_PASSWORD"},
  };
  for (const Refusal& r : refusals) {
    Json args{{"inputs", r.inputs}};
    if (r.password) args["password"] = *r.password;
    const CommandOutcome result = add(args);
    ASSERT_FALSE(result) << args;
    EXPECT_EQ(result.error(), r.error) << args;
    EXPECT_EQ(read_file(archive), before) << args;
    EXPECT_EQ(snapshot(temp.path()), files_before) << args;
  }

  // With the right password, adding a new name appends it as the fourth entry, encrypted with
  // AES-256 like the kept one.
  ASSERT_TRUE(add({{"inputs", adds_new}, {"password", "clave"}}));
  auto entries = entries_of(archive);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].name, "nuevo.txt");
  EXPECT_EQ(entries[3].method, 99);
  EXPECT_EQ(entries[3].aes_strength, codec::AesStrength::Aes256);

  // Replacing an entry rebuilds the archive: the kept encrypted one is written again.
  const CommandOutcome replaced = add({{"inputs", replaces_plain}, {"password", "clave"}});
  ASSERT_TRUE(replaced) << replaced.error();
  // files is 4 because plain.txt is counted once, not as both the old and the new entry.
  EXPECT_EQ((*replaced)["files"], 4);
  entries = entries_of(archive);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.back().name, "plain.txt");
  // other.txt is skipped: a kept plain entry stays plain, while the replacement plain.txt is
  // encrypted under the given password.
  for (const auto& entry : entries) {
    if (entry.name == "other.txt") continue;
    EXPECT_EQ(entry.method, 99) << entry.name;
    EXPECT_EQ(entry.aes_strength, codec::AesStrength::Aes256) << entry.name;
  }
  expect_peers_accept(archive, true);
  EXPECT_EQ(peer_contents(archive, "clave"),
            (std::map<std::string, std::string>{{"secret.txt", std::string(5000, 's') + "fin"},
                                                {"other.txt", "otro"},
                                                {"nuevo.txt", "nuevo"},
                                                {"plain.txt", "plano nuevo"}}));
}

TEST_F(ZipEditCommandTest, RemovesByNameAndByFolder) {
  const std::vector<std::string> all = {"docs/", "docs/a.txt", "docs/sub/b.txt", "leeme.txt",
                                        "otro.txt"};
  struct Case {
    Json names;
    std::optional<std::string> password;
    std::vector<std::string> left;
    int files, dirs;
  };
  // "docs" and "docs/" both remove the folder and everything below it; an empty password counts as
  // none; "nada" and "Docs" match nothing, so the removal succeeds and keeps every entry.
  const std::vector<Case> cases = {
      {texts({"leeme.txt"}), std::nullopt, {"docs/", "docs/a.txt", "docs/sub/b.txt", "otro.txt"}, 3, 1},
      {texts({"docs"}), std::nullopt, {"leeme.txt", "otro.txt"}, 2, 0},
      {texts({"docs/", "otro.txt"}), "", {"leeme.txt"}, 1, 0},
      {texts({"nada", "Docs"}), std::nullopt, all, 4, 1},
  };
  python_zip(temp / "base.zip", all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.dump());
    fs::copy_file(temp / "base.zip", archive, fs::copy_options::overwrite_existing);
    Json args{{"names", c.names}};
    if (c.password) args["password"] = *c.password;
    const CommandOutcome result = remove(args);
    ASSERT_TRUE(result) << result.error();
    // Kept entries stay in their original order.
    EXPECT_EQ(names_of(archive), c.left);
    EXPECT_EQ((*result)["files"], c.files);
    EXPECT_EQ((*result)["dirs"], c.dirs);
    // A removal adds no bytes, so bytes_in and ratio are both 0.
    EXPECT_EQ((*result)["bytes_in"], 0);
    EXPECT_EQ((*result)["ratio"], 0);
    EXPECT_EQ((*result)["bytes_out"], fs::file_size(archive));
    expect_peers_accept(archive, false);
  }
}

TEST_F(ZipEditCommandTest, RemovingBesideAnEncryptedEntryNeedsThePassword) {
  encrypted_zip(archive);
  const std::string before = read_file(archive);
  // Both an absent and an empty password give PASSWORD_REQUIRED, because the empty one counts as
  // none.
  for (const Json& args : {Json{{"names", texts({"plain.txt"})}},
                           Json{{"names", texts({"plain.txt"})}, {"password", ""}}}) {
    const CommandOutcome refused = remove(args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "PASSWORD_REQUIRED") << args;
  }
  const CommandOutcome wrong = remove({{"names", texts({"plain.txt"})}, {"password", "mala"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "WRONG_PASSWORD");
  // After the two refusals and the wrong password, the archive is still byte for byte the same.
  EXPECT_EQ(read_file(archive), before);

  // With the right password the plain entry goes and the encrypted one is kept readable under the
  // same password.
  ASSERT_TRUE(remove({{"names", texts({"plain.txt"})}, {"password", "clave"}}));
  EXPECT_EQ(peer_contents(archive, "clave"),
            (std::map<std::string, std::string>{{"secret.txt", std::string(5000, 's') + "fin"},
                                                {"other.txt", "otro"}}));
  // Without the encrypted entry kept, no password is needed.
  ASSERT_TRUE(remove({{"names", texts({"secret.txt"})}}));
  EXPECT_EQ(names_of(archive), (std::vector<std::string>{"other.txt"}));
}

TEST_F(ZipEditCommandTest, RefusalsAnswerTheirCodesAndChangeNothing) {
  python_zip(archive, {"a.txt"});
  write_file(temp / "src/nuevo.txt", "nuevo");
  // A folder with a zip name passes the format check and fails as not being a regular file.
  fs::create_directory(temp / "carpeta.zip");
  const std::string nuevo = (temp / "src/nuevo.txt").string();
  const std::string falta = (temp / "falta.zip").string();
  const std::string notas = (temp / "notas.txt").string();
  // In these expected errors the code and its detail are separated by this byte.
  const std::string u1 = "\x01";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Each refusal is checked before anything is written: format, then archive existence, then
  // password, then inputs. A missing input fails the whole add even beside a valid one. For a
  // removal the missing archive is only found inside remove_from_zip, so it answers E_IO.
  const std::vector<Case> cases = {
      {"add_to_archive", {{"archive", (temp / "copia.7z").string()}, {"inputs", texts({nuevo})}},
       "E_FORMATO" + u1 + "agregar a un 7z existente (solo zip)"},
      {"add_to_archive", {{"archive", (temp / "copia.tar.gz").string()}, {"inputs", texts({nuevo})}},
       "E_FORMATO" + u1 + "agregar a un tar.gz existente (solo zip)"},
      {"add_to_archive", {{"archive", notas}, {"inputs", texts({nuevo})}}, "E_FORMATO" + u1 + notas},
      // The archive is looked at before the inputs.
      {"add_to_archive", {{"archive", falta}, {"inputs", texts({(temp / "nada").string()})}},
       "E_NO_EXISTE" + u1 + falta},
      {"add_to_archive", {{"archive", (temp / "carpeta.zip").string()}, {"inputs", texts({nuevo})}},
       "E_NO_EXISTE" + u1 + (temp / "carpeta.zip").string()},
      {"add_to_archive", {{"archive", archive.string()}, {"inputs", texts({nuevo})}, {"password", ""}},
       "E_CLAVE_VACIA"},
      {"add_to_archive", {{"archive", archive.string()}, {"inputs", Json::array()}}, "E_NADA"},
      {"add_to_archive",
       {{"archive", archive.string()}, {"inputs", texts({nuevo, (temp / "nada").string()})}},
       "E_NO_EXISTE" + u1 + (temp / "nada").string()},
      {"remove_from_archive", {{"archive", notas}, {"names", texts({"a.txt"})}},
       "E_FORMATO" + u1 + notas},
      {"remove_from_archive", {{"archive", (temp / "copia.tar.gz").string()}, {"names", texts({"a.txt"})}},
       "E_FORMATO" + u1 + "quitar de un tar.gz existente (solo zip)"},
      {"remove_from_archive", {{"archive", archive.string()}, {"names", Json::array()}}, "E_NADA"},
      {"remove_from_archive", {{"archive", falta}, {"names", texts({"a.txt"})}},
       "E_IO" + u1 + "IO error for operation on " + falta +
           ": No such file or directory (os error 2)"},
  };
  // Taken once, before every case, so the loop also shows that no refusal changes any file.
  const std::string before = read_file(archive);
  const auto files_before = snapshot(temp.path());
  for (const Case& c : cases) {
    // Setting the flag before each call shows whether the command reached run_operation, which
    // leaves it cleared.
    cancel.store(true);
    const CommandOutcome result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args;
    EXPECT_EQ(result.error(), c.error) << c.command << " " << c.args;
    EXPECT_FALSE(cancel.load()) << "accepted, so the flag was cleared";
    EXPECT_EQ(snapshot(temp.path()), files_before) << c.args;
  }
  EXPECT_EQ(read_file(archive), before);

  // An unknown level word is refused before anything runs, without touching the flag.
  cancel.store(true);
  // The level is parsed in prepare_add_to_archive, before any work is handed to the dispatcher.
  const CommandOutcome ultra = add({{"inputs", texts({nuevo})}, {"level", "ultra"}});
  ASSERT_FALSE(ultra);
  EXPECT_EQ(ultra.error(), "Nivel de compresión inválido: ultra");
  // The flag stays set because the refusal came before run_operation.
  EXPECT_TRUE(cancel.load());
  EXPECT_EQ(read_file(archive), before);
}

// The last disk of a split set, and a zip whose encrypted s.txt has one byte of its data
// changed (the right password still opens it), are refused by both commands with what is
// wrong; neither is a password to ask for again, and no file changes.
TEST_F(ZipEditCommandTest, ASplitSetAndDamagedEncryptedDataAnswerWhatIsWrong) {
  // 300000 random bytes barely compress, so with 64k parts zip must write several disks, and
  // dividido.zip is the last one.
  write_file(temp / "dividir/rand.bin", random_bytes(300'000, 5));
  write_file(temp / "dividir/p.txt", "plano");
  const fs::path split = temp / "dividido.zip";
  ASSERT_EQ(run_tool({"zip", "-q", "-s", "64k", split.string(), "rand.bin", "p.txt"}, temp / "dividir")
                .exit_code,
            0);
  fs::remove_all(temp / "dividir");

  const fs::path damaged = temp / "danado.zip";
  write_file(temp / "cifr/s.txt", "secreto");
  write_file(temp / "cifr/o.txt", random_bytes(4000, 6));
  ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-mem=AES256", "-pclave", "-bd", "-bso0",
                      damaged.string(), "s.txt", "o.txt"},
                     temp / "cifr")
                .exit_code,
            0);
  fs::remove_all(temp / "cifr");
  {
    const auto zip = zip::ZipArchive::open_file(damaged);
    ASSERT_TRUE(zip.has_value());
    // The entry order written by 7zz is not assumed: the index of s.txt is looked up.
    const size_t s = zip->entry(0).name == "s.txt" ? 0 : 1;
    const auto span = zip->locate(s);
    ASSERT_TRUE(span.has_value());
    std::string bytes = read_file(damaged);
    bytes[span->data_offset + 18] ^= 0x5a;  // after the salt and the password verifier
    write_file(damaged, bytes);
  }
  write_file(temp / "src/nuevo.txt", "nuevo");
  write_file(temp / "src/o.txt", "reemplazo");
  const std::string u1 = "\x01";
  // The same error is expected for adding a new name, replacing o.txt and removing o.txt, so each
  // command checks s.txt's data even when it is only kept.
  const std::string damage = "E_ZIP" + u1 + "código de autenticación incorrecto: s.txt";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"add_to_archive", {{"archive", split.string()}, {"inputs", texts({(temp / "src/nuevo.txt").string()})}},
       "E_FORMATO" + u1 + "agregar a un zip dividido en varias partes: " + split.string()},
      {"remove_from_archive", {{"archive", split.string()}, {"names", texts({"p.txt"})}},
       "E_FORMATO" + u1 + "quitar de un zip dividido en varias partes: " + split.string()},
      {"add_to_archive",
       {{"archive", damaged.string()}, {"inputs", texts({(temp / "src/nuevo.txt").string()})}, {"password", "clave"}},
       damage},
      {"add_to_archive",
       {{"archive", damaged.string()}, {"inputs", texts({(temp / "src/o.txt").string()})}, {"password", "clave"}},
       damage},
      {"remove_from_archive", {{"archive", damaged.string()}, {"names", texts({"o.txt"})}, {"password", "clave"}},
       damage},
  };
  // read_tree compares contents, not just sizes, across the whole temp folder.
  const auto before = read_tree(temp.path());
  for (const Case& c : cases) {
    const CommandOutcome result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args;
    EXPECT_EQ(result.error(), c.error) << c.command << " " << c.args;
    EXPECT_EQ(read_tree(temp.path()), before) << c.command << " " << c.args;
  }
}

TEST_F(ZipEditCommandTest, ASkippedInputIsListedAndTheAddSucceeds) {
  python_zip(archive, {"a.txt"});
  write_file(temp / "src/carpeta/b.txt", "bbb");
  // A fifo inside the added folder is listed in "skipped" with its reason, and the add still
  // succeeds.
  ASSERT_EQ(::mkfifo((temp / "src/carpeta/tubo").c_str(), 0644), 0);
  const CommandOutcome result = add({{"inputs", texts({(temp / "src/carpeta").string()})}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["skipped"],
            Json::parse(R"([{"name":"carpeta/tubo","reason":"sin permiso de lectura"}])"));
  // The fifo gets no entry, while its folder and sibling are added after the kept a.txt.
  EXPECT_EQ(names_of(archive), (std::vector<std::string>{"a.txt", "carpeta/", "carpeta/b.txt"}));
  // files is a.txt plus carpeta/b.txt; the skipped fifo is not counted.
  EXPECT_EQ((*result)["files"], 2);
}

class ZipEditProgressTest : public ZipEditCommandTest {
 protected:
  void SetUp() override {
    // grande.bin is in the archive so that the add replaces it, which rebuilds the archive instead
    // of appending.
    python_zip(archive, {"viejo.txt", "grande.bin"});
    // 6 << 20 is 6291456 random bytes, enough work for several progress reports.
    write_file(temp / "src/grande.bin", random_bytes(6 << 20, 4));
    // The clock advances 40 ms at each reading, so progress questions are reported as events.
    clock.step_each_reading(std::chrono::milliseconds(40));
  }
  Json large_add() const { return {{"inputs", texts({(temp / "src/grande.bin").string()})}}; }
};

TEST_F(ZipEditProgressTest, ALargeAddReportsProgressOverKeptAndAddedBytes) {
  // viejo.txt is entry 0; its compressed size is the only kept data, since the old grande.bin is
  // dropped.
  const uint64_t kept = entries_of(archive)[0].compressed_size;  // grande.bin is replaced
  const CommandOutcome result = add(large_add());
  ASSERT_TRUE(result) << result.error();
  const auto emitted = events.events();
  // At least four events, so the monotonic check below covers more than a start and an end.
  ASSERT_GE(emitted.size(), 4u);
  uint64_t last = 0;
  for (const auto& [name, payload] : emitted) {
    EXPECT_EQ(name, "progress");
    const Json p = Json::parse(payload);
    // total is kept compressed bytes plus added raw bytes, e.g. kept + 6291456, and stays the same
    // in every event.
    EXPECT_EQ(p["total"], kept + (6u << 20)) << payload;
    EXPECT_GE(p["done"].get<uint64_t>(), last) << payload;
    last = p["done"].get<uint64_t>();
  }
  // Kept entries are copied first, so the first event names viejo.txt.
  EXPECT_EQ(Json::parse(emitted.front().second)["current"], "viejo.txt");
  // The last event reaches the total with an empty current name.
  EXPECT_EQ(Json::parse(emitted.back().second),
            Json({{"done", kept + (6u << 20)}, {"total", kept + (6u << 20)}, {"current", ""}}));
}

TEST_F(ZipEditProgressTest, ACancelLeavesTheArchiveAndNoTemporaryFile) {
  // Replacing grande.bin rebuilds the archive; adding distinto.bin copies it.
  fs::copy_file(temp / "src/grande.bin", temp / "src/distinto.bin");
  const std::string before = read_file(archive);
  const auto files_before = snapshot(temp.path());
  for (const char* input : {"grande.bin", "distinto.bin"}) {
    // The cancel comes at the first or third progress event, for each input and each password:
    // eight cancelled adds in all.
    for (size_t at : {1u, 3u}) {
    for (const char* password : {"", "clave"}) {
      SCOPED_TRACE(std::string(input) + " " + std::to_string(at) + password);
      // The flag is set when the given progress event is reached, so the command answers CANCELLED
      // mid-work.
      events.cancel_at_progress(at, cancel);
      Json args{{"inputs", texts({(temp / "src" / input).string()})}};
      if (*password != '\0') args["password"] = password;
      const CommandOutcome result = add(args);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "CANCELLED");
      EXPECT_EQ(read_file(archive), before);
      EXPECT_EQ(snapshot(temp.path()), files_before);
    }
    }
  }
  // A removal cancelled at its first event also leaves the archive and the folder as they were.
  events.cancel_at_progress(1, cancel);
  const CommandOutcome removal = remove({{"names", texts({"viejo.txt"})}});
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error(), "CANCELLED");
  EXPECT_EQ(read_file(archive), before);
  EXPECT_EQ(snapshot(temp.path()), files_before);
}

// Two edits of one archive at once, as two windows, a command line and a window, or two
// users of a shared folder can start them: the first is held at its first progress
// question (after it has read the archive, before it has replaced it) while the other runs.
class ZipEditTogetherTest : public ZipEditCommandTest {
 protected:
  using Contents = std::map<std::string, std::string>;
  struct Edit {
    std::string what;
    std::string command;
    Json args;  // without the archive
    std::function<void(Contents&)> apply;
  };

  void SetUp() override {
    // Four entries, so removals, a new name and a replacement can each target a different one.
    python_zip(temp / "base.zip", {"f000000.txt", "f000001.txt", "f000002.txt", "f000003.txt"});
    fs::copy_file(temp / "base.zip", archive);
    // base_ is the archive's content as 7zz extracts it, the starting point each test updates.
    base_ = peer_contents(archive);
    write_file(temp / "src/nuevo.txt", "nuevo");
    // The source shares a name with an archive entry, so adding it replaces f000003.txt.
    write_file(temp / "src/f000003.txt", "reemplazo");
    // Every progress question becomes an event, so the first one can be held.
    clock.step_each_reading(std::chrono::milliseconds(40));
  }

  // `apply` makes the same change to the expected contents that the edit should make to the
  // archive.
  Edit removal(const std::string& name) const {
    return {"remove " + name, "remove_from_archive", {{"names", texts({name})}},
            [name](Contents& c) { c.erase(name); }};
  }
  // An add of a new name copies the archive; one that replaces an entry rebuilds it.
  Edit addition(const std::string& name, const std::string& content) const {
    return {"add " + name, "add_to_archive", {{"inputs", texts({(temp / "src" / name).string()})}},
            [name, content](Contents& c) { c[name] = content; }};
  }
  std::vector<Edit> edits() const {
    return {removal("f000001.txt"), removal("f000002.txt"), addition("nuevo.txt", "nuevo"),
            addition("f000003.txt", "reemplazo")};
  }

  // Starts `edit` and waits until it stands at its first progress question.
  std::future<CommandOutcome> start_held(const Edit& edit) {
    // The hold is armed before the call starts, so its first progress question blocks.
    events.hold_at_progress(1);
    Json args = edit.args;
    args["archive"] = archive.string();
    // start_call runs the command on another thread and returns its outcome as a future.
    auto answer = testing::start_call(dispatcher, edit.command, args);
    // Returns only once the edit is blocked at that question, so the archive has been read but not
    // yet replaced.
    EXPECT_TRUE(events.wait_until_held()) << edit.what;
    return answer;
  }
  CommandOutcome run(const Edit& edit) {
    Json args = edit.args;
    args["archive"] = archive.string();
    return call(edit.command, args);
  }

  // The temporary files of an edit left beside the archive.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(temp.path())) {
      const std::string name = item.path().filename().string();
      // Any name starting with "copia.zip." counts as an edit's temporary file left beside the
      // archive.
      if (name.starts_with("copia.zip.")) found.push_back(name);
    }
    return found;
  }

  std::string io_error(std::string_view why) const {
    // Builds the E_IO answer: the code, the separator byte, then the message with the archive path
    // and the reason.
    return "E_IO\x01IO error for operation on " + archive.string() + ": " + std::string(why);
  }
  std::string busy() const { return io_error("otra operación está modificando el archivo"); }

  Contents base_;
};

TEST_F(ZipEditTogetherTest, ASecondEditWhileOneRunsIsRefusedAndNeitherIsLost) {
  for (const Edit& first : edits()) {
    for (const Edit& second : edits()) {
      // Four edits paired with each of the other three: twelve ordered pairs.
      if (first.what == second.what) continue;
      SCOPED_TRACE(first.what + ", then " + second.what);
      fs::copy_file(temp / "base.zip", archive, fs::copy_options::overwrite_existing);
      Contents expected = base_;

      auto held = start_held(first);
      // The second edit runs while the first is held between reading and replacing the archive,
      // and is expected to be refused as busy.
      const CommandOutcome during = run(second);
      events.release();
      const CommandOutcome finished = held.get();
      ASSERT_TRUE(finished) << finished.error();
      EXPECT_FALSE(during);
      if (!during) {
        EXPECT_EQ(during.error(), busy());
      }

      // Whatever answered ok must be in the archive.
      first.apply(expected);
      // The second's change is added only if it did answer ok, so a wrongly accepted edit must
      // still appear in the archive.
      if (during) second.apply(expected);
      EXPECT_EQ(peer_contents(archive), expected);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});

      // Once the first has ended, the second goes through on top of it.
      const CommandOutcome again = run(second);
      ASSERT_TRUE(again) << again.error();
      second.apply(expected);
      EXPECT_EQ(peer_contents(archive), expected);
    }
  }
}

// A program that does not take part (python's zipfile here) changes the archive while an
// edit runs: the edit fails, removes its files and leaves the archive as the program left it.
TEST_F(ZipEditTogetherTest, AnArchiveChangedByAnotherProgramDuringAnEditStaysAsItWasLeft) {
  struct Change {
    std::string what;
    std::function<void()> make;
  };
  // One change writes into the same file; the other swaps in a new file under the archive's name.
  // Both happen while the edit is held.
  const std::vector<Change> changes = {
      {"appended to in place",
       [&] {
         const auto run = run_tool({"python3", "-c",
                                    "import sys, zipfile\n"
                                    "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
                                    "    z.writestr('otro.txt', 'de otro programa')\n",
                                    archive.string()});
         ASSERT_EQ(run.exit_code, 0) << run.output;
       }},
      {"replaced by a rename",
       [&] {
         python_zip(temp / "otra.zip", {"otra.txt"});
         fs::rename(temp / "otra.zip", archive);
       }},
  };
  // Two edits times two changes: four runs.
  for (const Edit& edit : {removal("f000001.txt"), addition("nuevo.txt", "nuevo")}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(edit.what + ", archive " + change.what);
      fs::copy_file(temp / "base.zip", archive, fs::copy_options::overwrite_existing);
      auto held = start_held(edit);
      change.make();
      // Captured before the release, so the check afterwards shows the failed edit did not
      // overwrite the other program's result.
      const Contents left = peer_contents(archive);
      events.release();
      const CommandOutcome outcome = held.get();
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), io_error("el archivo cambió mientras se editaba"));
      EXPECT_EQ(peer_contents(archive), left);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
  }
}

// An edit run by a child process of this test, which reports its end as the command would
// answer it. When it is held, it stops at its first progress question until release().
class EditInAnotherProcess {
 public:
  // `up` carries bytes from the child to this process and `down` the other way. O_CLOEXEC keeps
  // the descriptors out of any program started with exec.
  EditInAnotherProcess(const fs::path& archive, std::string name, bool hold) {
    int up[2];
    int down[2];
    // If a pipe cannot be made, child_ stays -1 and answer() returns empty.
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
    // If fork fails, child_ is negative, so the parent code below runs and answer() later returns
    // empty.
    child_ = ::fork();
    if (child_ == 0) {
      // Only this thread exists here: no assertion, and _exit at the end. The parent's
      // ends of the pipes are closed, so that its release reads as the end of the pipe.
      ::close(up[0]);
      ::close(down[1]);
      bool asked = false;
      // Only the first question is held. Writing 'h' tells the parent the child is there, and read
      // returns once the parent closes its end of `down`.
      const ProgressFn progress = [&](uint64_t, uint64_t, std::string_view) {
        if (hold && !asked) {
          asked = true;
          char byte = 'h';
          if (::write(up[1], &byte, 1) != 1) _exit(2);
          (void)::read(down[0], &byte, 1);  // returns at the release, the pipe's end
        }
        return true;
      };
      // The core function is called directly, with no password, to act as a separate editor of the
      // same archive.
      const auto result = remove_from_zip(archive, {name}, std::nullopt, progress);
      // Gives "ok" or the same code-and-detail text the command would answer, so the parent can
      // compare it with busy().
      const std::string answer = result ? std::string("ok") : to_command_error(result.error());
      const bool told = ::write(up[1], answer.data(), answer.size()) ==
                        static_cast<ssize_t>(answer.size());
      // Exit 0 only if the whole answer was written; 2 and 3 mark a failed write of the hold byte
      // or the answer.
      _exit(told ? 0 : 3);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  ~EditInAnotherProcess() {
    // Releasing first lets a held child finish; answer() then reaps it unless it was already
    // reaped.
    release();
    (void)answer();
    if (from_child_ >= 0) ::close(from_child_);
  }

  // Waits until the child stands at its first progress question; false when it ended
  // without getting there.
  bool wait_until_held() {
    char byte = 0;
    // Reads one byte; a child that exits without holding gives end of pipe or its answer text, not
    // 'h'.
    return from_child_ >= 0 && ::read(from_child_, &byte, 1) == 1 && byte == 'h';
  }
  void release() {
    // Closing the write end is the release: the child's blocked read returns at end of pipe.
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  // "ok", or the error code the command would answer; empty when the child failed.
  std::string answer() {
    // Already reaped, or never started.
    if (child_ <= 0) return {};
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(from_child_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    // An answer counts only when the child exited with 0, so a crash or a partial write reads as
    // empty.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
  }

 private:
  pid_t child_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

TEST_F(ZipEditTogetherTest, EditsFromTwoProcessesNeverRunAtOnce) {
  // Each process removes a different entry, so the final contents show whose edit went through.
  const Edit here = removal("f000002.txt");
  Contents expected = base_;
  {
    // The other process edits first; this one is refused meanwhile.
    EditInAnotherProcess other(archive, "f000001.txt", /*hold=*/true);
    // The child has read the archive and is blocked before replacing it.
    ASSERT_TRUE(other.wait_until_held());
    const CommandOutcome during = run(here);
    other.release();
    EXPECT_EQ(other.answer(), "ok");
    ASSERT_FALSE(during);
    // Refused while the other process's edit was under way, with the same busy answer as within
    // one process.
    EXPECT_EQ(during.error(), busy());
    expected.erase("f000001.txt");
    EXPECT_EQ(peer_contents(archive), expected);
  }
  {
    // This one edits first; the other process is refused meanwhile.
    auto held = start_held(here);
    // Not held: the child runs its removal to the end while this process's edit is blocked.
    EditInAnotherProcess other(archive, "f000000.txt", /*hold=*/false);
    // answer() waits for the child to exit, so its refusal comes before this edit is released.
    EXPECT_EQ(other.answer(), busy());
    events.release();
    const CommandOutcome finished = held.get();
    ASSERT_TRUE(finished) << finished.error();
    expected.erase("f000002.txt");
    EXPECT_EQ(peer_contents(archive), expected);
  }
  // Neither process left a temporary file beside the archive.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvek::app
