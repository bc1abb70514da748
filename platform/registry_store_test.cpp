/*
 * Unit tests of RegistryStore, each against a fresh temporary folder. They cover case-insensitive
 * matching with the written case kept, the code each refusal answers, damaged or foreign hive
 * files being refused and left as they were, the merged HKCR view, delete_tree, consistency after
 * a writer is killed, and reading settings from the environment. Most results are checked through
 * dump, whose text fixes key order and value encoding, or through read_value.
 */
#include "platform/registry_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

using morvek::testing::read_file;
using morvek::testing::TempFolder;
using morvek::testing::write_file;

const RegKey kUser = RegKey::predefined(RegRoot::CurrentUser);
const RegKey kMachine = RegKey::predefined(RegRoot::LocalMachine);
const RegKey kClasses = RegKey::predefined(RegRoot::ClassesRoot);

// Copies a value whole by querying into a buffer of the largest allowed value size, so error 234
// cannot occur, then trims the buffer to the size reported.
std::expected<RegValue, RegError> read_value(const RegistryStore& store, const RegKey& key,
                                             std::string_view name) {
  std::vector<uint8_t> buffer(kMaxValueBytes);
  auto got = store.query_value(key, name, buffer);
  if (!got) return std::unexpected(got.error());
  buffer.resize(got->size);
  return RegValue{got->type, buffer};
}

TEST(RegistryStore, KeysAndValuesKeepTheirCaseAndMatchInAnyCase) {
  TempFolder dir;
  RegistryStore store(dir.path(), false);
  // Non-ASCII letters check that case folding reaches beyond ASCII: "ñANDÚ" below must find
  // "Ñandú".
  auto key = store.create_key(kUser, "Software\\Classes\\Ñandú.Archivo\\Shell");
  ASSERT_TRUE(key);
  ASSERT_TRUE(store.set_value(*key, "", reg_string("por defecto")));
  ASSERT_TRUE(store.set_value(*key, "MUIVerb", reg_string("uno")));
  // Same key and same value, other letter case: one key, the value written over.
  auto again = store.create_key(kUser, "SOFTWARE\\classes\\ñANDÚ.archivo\\shell");
  ASSERT_TRUE(again);
  ASSERT_TRUE(store.set_value(*again, "muiverb", reg_string("dos")));
  ASSERT_TRUE(store.set_value(*again, "Icon", reg_dword(7)));
  // The dump keeps the spelling each key and value had when first made. "@" is the default value,
  // "MUIVerb" keeps its name but holds the newer data, and "Icon" follows it because it was
  // written last.
  EXPECT_EQ(*store.dump(RegRoot::CurrentUser),
            "[]\n[Software]\n[Software\\Classes]\n[Software\\Classes\\Ñandú.Archivo]\n"
            "[Software\\Classes\\Ñandú.Archivo\\Shell]\n@=sz:por defecto\n\"MUIVerb\"=sz:dos\n"
            "\"Icon\"=dword:7\n");
  EXPECT_EQ(*read_value(store, *again, "MUIVERB"), reg_string("dos"));
  // Eleven characters plus a NUL make 12 UTF-16 units, which is 24 bytes.
  EXPECT_EQ(read_value(store, *again, "")->data.size(), 24u);  // "por defecto" + NUL, UTF-16
}

// One row per refusal: the call and the code it must answer.
TEST(RegistryStore, RefusalsAnswerTheirCodes) {
  TempFolder dir;
  // Both stores share one folder and differ only in elevation; the elevated one prepares HKLM, and
  // the other is checked against it.
  RegistryStore user_only(dir.path(), false);
  RegistryStore elevated(dir.path(), true);
  ASSERT_TRUE(elevated.create_key(kMachine, "Software\\Classes\\Shared"));
  ASSERT_TRUE(user_only.create_key(kUser, "Software\\Present"));

  struct Case {
    const char* what;
    std::function<std::expected<void, RegError>()> call;
    RegError expected;
  };
  // Drops the success value so that calls with different return types fit the one std::function
  // type.
  auto void_of = [](auto result) -> std::expected<void, RegError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  std::array<uint8_t, 4> small{};
  // "0123456789" with its NUL is 11 UTF-16 units, or 22 bytes, which is why the 4-byte buffer
  // below answers {234, 22}.
  ASSERT_TRUE(user_only.set_value(*user_only.open_key(kUser, "Software\\Present",
                                                      RegAccess::AllAccess),
                                  "big", reg_string("0123456789")));
  const std::vector<Case> cases = {
      {"missing key", [&] { return void_of(user_only.open_key(kUser, "Software\\Absent", RegAccess::Read)); }, {2}},
      {"missing value",
       [&] { return void_of(user_only.query_value(*user_only.open_key(kUser, "Software\\Present", RegAccess::Read), "none", small)); },
       {2}},
      {"delete missing value",
       [&] { return user_only.delete_value(*user_only.open_key(kUser, "Software\\Present", RegAccess::AllAccess), "none"); },
       {2}},
      {"delete missing tree", [&] { return user_only.delete_tree(kUser, "Software\\Absent"); }, {2}},
      {"machine write unelevated",
       [&] { return void_of(user_only.open_key(kMachine, "Software\\Classes", RegAccess::AllAccess)); }, {5}},
      {"machine create unelevated", [&] { return void_of(user_only.create_key(kMachine, "Software\\New")); }, {5}},
      {"machine read unelevated",
       [&] { return void_of(user_only.open_key(kMachine, "Software\\Classes\\Shared", RegAccess::Read)); }, {}},
      {"classes root write, elevated", [&] { return void_of(elevated.create_key(kClasses, "Shared")); }, {5}},
      {"classes root open for writing",
       [&] { return void_of(elevated.open_key(kClasses, "Shared", RegAccess::AllAccess)); }, {5}},
      {"value on key opened for reading",
       [&] { return user_only.set_value(*user_only.open_key(kUser, "Software\\Present", RegAccess::Read), "x", reg_dword(1)); },
       {5}},
      {"empty component", [&] { return void_of(user_only.create_key(kUser, "Software\\\\X")); }, {87}},
      {"leading separator", [&] { return void_of(user_only.create_key(kUser, "\\Software")); }, {87}},
      {"dot", [&] { return void_of(user_only.create_key(kUser, "Software\\.")); }, {87}},
      {"dot dot", [&] { return void_of(user_only.open_key(kUser, "Software\\..", RegAccess::Read)); }, {87}},
      {"slash", [&] { return void_of(user_only.create_key(kUser, "Software\\a/b")); }, {87}},
      {"nul in key", [&] { return void_of(user_only.create_key(kUser, std::string_view("a\0b", 3))); }, {87}},
      {"nul in value name",
       [&] { return user_only.set_value(*user_only.open_key(kUser, "Software", RegAccess::AllAccess), std::string_view("a\0", 2), reg_dword(1)); },
       {87}},
      {"buffer too small",
       [&] { return void_of(user_only.query_value(*user_only.open_key(kUser, "Software\\Present", RegAccess::Read), "big", small)); },
       {234, 22}},
  };
  for (const Case& c : cases) {
    auto result = c.call();
    // A row with code 0 must succeed: reading HKLM without elevation is allowed.
    if (c.expected.code == 0) {
      EXPECT_TRUE(result) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.expected) << c.what;
    }
  }
  // Nothing refused was written.
  EXPECT_EQ(*user_only.dump(RegRoot::CurrentUser),
            "[]\n[Software]\n[Software\\Present]\n\"big\"=sz:0123456789\n");
}

// Each row plants a bad HKCU.hive and expects both a change and an open to fail with its code:
// 1009 for content that does not parse or passes a bound, 1016 for a hive or lock file that is a
// link or not a regular file.
TEST(RegistryStore, DamagedOrForeignHiveFilesAreRefusedAndKept) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& hive)> make;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"not a hive", [](auto& hive) { write_file(hive, "garbage\n"); }, 1009},
      {"truncated line", [](auto& hive) { write_file(hive, "morvek-hive 1\nk 1 Soft"); }, 1009},
      {"depth jump", [](auto& hive) { write_file(hive, "morvek-hive 1\nk 1 a\nk 3 b\n"); }, 1009},
      {"depth past the bound",
       [](auto& hive) {
         std::string text = "morvek-hive 1\n";
         // Nests kMaxKeyDepth + 1 levels, one level past the bound.
         for (size_t d = 1; d <= kMaxKeyDepth + 1; ++d) text += "k " + std::to_string(d) + " k\n";
         write_file(hive, text);
       },
       1009},
      {"odd hex", [](auto& hive) { write_file(hive, "morvek-hive 1\nv a 1 abc\n"); }, 1009},
      {"dot key", [](auto& hive) { write_file(hive, "morvek-hive 1\nk 1 ..\n"); }, 1009},
      {"twice the same key", [](auto& hive) { write_file(hive, "morvek-hive 1\nk 1 A\nk 1 a\n"); }, 1009},
      {"size past the bound",
       [](auto& hive) {
         write_file(hive, "morvek-hive 1\n");
         // The header is valid and the rest is zero bytes, so only the size bound can refuse this
         // hive.
         std::filesystem::resize_file(hive, kMaxHiveBytes + 1);
       },
       1009},
      {"symbolic link",
       [](auto& hive) {
         write_file(hive.string() + ".target", "morvek-hive 1\n");
         std::filesystem::create_symlink(hive.string() + ".target", hive);
       },
       1016},
      {"a folder", [](auto& hive) { std::filesystem::create_directory(hive); }, 1016},
      {"a fifo", [](auto& hive) { ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0); }, 1016},
      {"lock file a link",
       [](auto& hive) {
         write_file(hive.string() + ".elsewhere", "");
         std::filesystem::create_symlink(hive.string() + ".elsewhere", hive.string() + ".lock");
       },
       1016},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const auto hive = dir / "HKCU.hive";
    c.make(hive);
    // Keeps the text of a small regular hive so the check below can prove it was not rewritten;
    // for other cases it stays empty and the check is skipped.
    const std::string before =
        std::filesystem::is_regular_file(hive) && !std::filesystem::is_symlink(hive) &&
                    std::filesystem::file_size(hive) < 4096
            ? read_file(hive) : "";
    RegistryStore store(dir.path(), false);
    auto created = store.create_key(kUser, "Software\\X");
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error().code, c.code) << c.what;
    // Readers take no lock, so a linked lock file is checked only against a change.
    if (std::string_view(c.what) != "lock file a link") {
      auto opened = store.open_key(kUser, "Software", RegAccess::Read);
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error().code, c.code) << c.what;
    }
    if (!before.empty()) {
      EXPECT_EQ(read_file(hive), before) << c.what;
    }
    // A refused change must leave no staged ".new" file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()) ||
                std::none_of(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator(),
                             [](const auto& e) { return e.path().extension() == ".new"; }))
        << c.what;
  }
}

TEST(RegistryStore, ClassesRootMergesBothHivesUserFirst) {
  TempFolder dir;
  // Elevation is needed to write the HKLM half of the view.
  RegistryStore store(dir.path(), true);
  auto machine = store.create_key(kMachine, "Software\\Classes\\Both");
  auto machine_only = store.create_key(kMachine, "Software\\Classes\\MachineOnly");
  auto user = store.create_key(kUser, "Software\\Classes\\Both");
  ASSERT_TRUE(machine && machine_only && user);
  ASSERT_TRUE(store.set_value(*machine, "", reg_string("machine")));
  ASSERT_TRUE(store.set_value(*machine_only, "", reg_string("machine only")));
  ASSERT_TRUE(store.set_value(*user, "", reg_string("user")));

  // The lowercase name still matches, and the per-user default value wins over the machine one.
  auto both = store.open_key(kClasses, "both", RegAccess::Read);
  ASSERT_TRUE(both);
  EXPECT_EQ(*read_value(store, *both, ""), reg_string("user"));
  auto only = store.open_key(kClasses, "MachineOnly", RegAccess::Read);
  ASSERT_TRUE(only);
  EXPECT_EQ(*read_value(store, *only, ""), reg_string("machine only"));
  EXPECT_EQ(store.open_key(kClasses, "Neither", RegAccess::Read).error().code, 2u);
  // Keys outside Software\Classes are not part of the view.
  EXPECT_EQ(store.open_key(kClasses, "Software", RegAccess::Read).error().code, 2u);
}

TEST(RegistryStore, DeleteTreeTakesEverythingBelowAndLeavesSiblings) {
  TempFolder dir;
  RegistryStore store(dir.path(), false);
  // "*" is an ordinary character in a key name.
  auto verb = store.create_key(kUser, "C\\*\\shell\\Morvek\\shell\\01zip\\command");
  ASSERT_TRUE(verb);
  ASSERT_TRUE(store.set_value(*verb, "", reg_string("x")));
  ASSERT_TRUE(store.create_key(kUser, "C\\*\\shell\\Other"));
  // The path to delete matches in any letter case.
  ASSERT_TRUE(store.delete_tree(kUser, "c\\*\\SHELL\\morvek"));
  EXPECT_EQ(*store.dump(RegRoot::CurrentUser), "[]\n[C]\n[C\\*]\n[C\\*\\shell]\n[C\\*\\shell\\Other]\n");
  auto shell = store.open_key(kUser, "C\\*\\shell", RegAccess::AllAccess);
  ASSERT_TRUE(store.delete_tree(*shell, "Other"));
  // The key is already gone, so a second delete answers 2.
  EXPECT_EQ(store.delete_tree(*shell, "Other").error().code, 2u);
}

// A writer killed at any moment leaves the hive as one of its commits: the values it wrote
// form a prefix of the ones it meant to write, and the hive still opens.
TEST(RegistryStore, KilledWriterLeavesAPrefixOfItsChanges) {
  // A fixed seed makes the kill times repeat from run to run.
  std::mt19937 random(20261215);
  for (int round = 0; round < 12; ++round) {
    TempFolder dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RegistryStore store(dir.path(), false);
      auto key = store.create_key(kUser, "Software\\Crash");
      // 100000 commits take far longer than the sleep, so the writer is still running when it is
      // killed; the WIFSIGNALED check below confirms this.
      for (int i = 0; key && i < 100000; ++i) {
        if (!store.set_value(*key, "v" + std::to_string(i), reg_dword(static_cast<uint32_t>(i)))) _exit(3);
      }
      _exit(0);
    }
    // Waits between 2 ms and about 62 ms (2000 plus 0 to 59999 µs) before the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 60000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";

    RegistryStore store(dir.path(), false);
    auto key = store.open_key(kUser, "Software\\Crash", RegAccess::Read);
    if (!key) {
      // The kill came before create_key's commit, so the key is absent but the hive still reads.
      EXPECT_EQ(key.error().code, 2u) << "round " << round;  // killed before the first commit
      continue;
    }
    const std::string dump = *store.dump(RegRoot::CurrentUser);
    std::string expected = "[]\n[Software]\n[Software\\Crash]\n";
    // Appends v0, v1 and so on until the expected text is at least as long as the dump. Equality
    // then holds only when the hive holds exactly the first N values in order.
    for (int i = 0; expected.size() < dump.size(); ++i) {
      expected += "\"v" + std::to_string(i) + "\"=dword:" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(dump, expected) << "round " << round;
  }
}

// The test changes the process environment and unsets both variables at the end so later tests are
// unaffected.
TEST(RegistryStore, EnvironmentNamesTheFolderAndElevation) {
  ::unsetenv("MORVEK_PLATFORM_DIR");
  EXPECT_FALSE(RegistryStore::from_environment());
  ::setenv("MORVEK_PLATFORM_DIR", "relative/dir", 1);
  EXPECT_FALSE(RegistryStore::from_environment());
  ::setenv("MORVEK_PLATFORM_DIR", "/some/dir", 1);
  ::setenv("MORVEK_ELEVATED", "yes", 1);
  // Only the exact text "1" marks the store as elevated.
  EXPECT_FALSE(RegistryStore::from_environment()->elevated());
  ::setenv("MORVEK_ELEVATED", "1", 1);
  EXPECT_TRUE(RegistryStore::from_environment()->elevated());
  EXPECT_EQ(RegistryStore::from_environment()->folder(), "/some/dir");
  ::unsetenv("MORVEK_ELEVATED");
  ::unsetenv("MORVEK_PLATFORM_DIR");
}

}  // namespace
}  // namespace morvek::platform
