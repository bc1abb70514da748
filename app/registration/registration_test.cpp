/*
 * Tests the registry layer that the page's commands build on: the classic menu and the default-app
 * declaration are written into scratch hives and compared with value lists rebuilt from layout
 * tables. The readers are tested as well, covering menu and default-app state, string values, the
 * build number, package identity and PowerShell quoting. Each test makes its own ScratchFolder and
 * a Desktop through make_desktop(folder, elevated, program, spanish), so no two tests share a
 * hive. The LanguageEnvironment fixture clears and restores the locale variables so that
 * user_language_is_spanish sees only what a test sets.
 */
#include <gtest/gtest.h>

#include "app/registration/classic_menu.h"
#include "app/registration/default_app.h"
#include "app/registration/desktop.h"
#include "app/registration/modern_menu.h"
#include "app/registration/registration_test_support.h"

namespace morvek::app {
namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegRoot;
using testing::hive_values;
using testing::make_desktop;
using testing::ScratchFolder;

// The two predefined roots the tests create keys under directly.
const RegKey kUser = RegKey::predefined(RegRoot::CurrentUser);
const RegKey kMachine = RegKey::predefined(RegRoot::LocalMachine);

// The program path has a blank, so commands and icons must quote it.
const std::string kExe = "/opt/Mis Programas/Morvek";
// The fourteen extensions in write order; their count is the 14 that the status records call
// total.
const std::vector<std::string> kExtensions = {".zip", ".7z",  ".rar",  ".tar", ".gz",
                                              ".xz",  ".bz2", ".zst",  ".tgz", ".txz",
                                              ".tbz2", ".tbz", ".tzst", ".001"};

// One submenu entry: its key name, its title in each language, and the action passed to the
// program after --.
struct Item {
  std::string key, spanish, english, action;
};
const std::vector<Item> kCompressItems = {
    {"01zip", "Comprimir a .zip", "Compress to .zip", "compress-zip"},
    {"027z", "Comprimir a .7z", "Compress to .7z", "compress-7z"},
    {"03opciones", "Comprimir con opciones\u2026", "Compress with options\u2026", "compress"},
};
const std::vector<Item> kExtractItems = {
    {"01aqui", "Extraer aquí", "Extract here", "extract-here"},
    {"02carpeta", "Extraer en carpeta con su nombre", "Extract to a folder named after it",
     "extract-to"},
    {"03abrir", "Abrir con Morvek", "Open with Morvek", "open"},
};

// The menu's values as the layout tables give them, in the order they are written.
std::vector<std::string> expected_menu(bool spanish) {
  // Each target adds 3 values for its verb and 3 for each of its 3 items, 3 + 3 × 3 = 12.
  // Directory, the 14 extensions and * make 16 targets, so 16 × 12 = 192.
  std::vector<std::string> values;
  // hive_values writes each value as key|name=type:data, with @ for the default value and sz: for
  // strings. The icon is the quoted program with index 0.
  const std::string icon = "sz:\"" + kExe + "\",0";
  auto target = [&](const std::string& cls, const std::string& title,
                    const std::vector<Item>& items) {
    const std::string verb = "Software\\Classes\\" + cls + "\\shell\\Morvek";
    values.push_back(verb + "|\"MUIVerb\"=sz:" + title);
    values.push_back(verb + "|\"Icon\"=" + icon);
    values.push_back(verb + "|\"SubCommands\"=sz:");
    for (const Item& item : items) {
      const std::string key = verb + "\\shell\\" + item.key;
      values.push_back(key + "|\"MUIVerb\"=sz:" + (spanish ? item.spanish : item.english));
      values.push_back(key + "|\"Icon\"=" + icon);
      // Each item's command runs the quoted program with --action and the selected path as "%1".
      values.push_back(key + "\\command|@=sz:\"" + kExe + "\" --" + item.action + " \"%1\"");
    }
  };
  const std::string compress = spanish ? "Comprimir con Morvek" : "Compress with Morvek";
  // The order Directory, extensions, * matters because the first test compares the menu in write
  // order.
  target("Directory", compress, kCompressItems);
  for (const std::string& ext : kExtensions) {
    target("SystemFileAssociations\\" + ext, spanish ? "Extraer con Morvek" : "Extract with Morvek",
           kExtractItems);
  }
  target("*", compress, kCompressItems);
  return values;
}

// 3 ProgID values, 14 OpenWithProgids entries, 2 capability texts, 14 file associations and 1
// RegisteredApplications entry make 34 values.
std::vector<std::string> expected_declaration(bool spanish) {
  const std::string classes = "Software\\Classes\\";
  std::vector<std::string> values = {
      classes + "Morvek.Archivo|@=sz:" + (spanish ? "Archivo comprimido" : "Archive"),
      classes + "Morvek.Archivo\\DefaultIcon|@=sz:\"" + kExe + "\",0",
      classes + "Morvek.Archivo\\shell\\open\\command|@=sz:\"" + kExe + "\" --open \"%1\"",
  };
  for (const std::string& ext : kExtensions) {
    values.push_back(classes + ext + "\\OpenWithProgids|\"Morvek.Archivo\"=sz:");
  }
  values.push_back("Software\\Morvek\\Capabilities|\"ApplicationName\"=sz:Morvek");
  values.push_back(
      std::string("Software\\Morvek\\Capabilities|\"ApplicationDescription\"=sz:") +
      (spanish ? "Zelvar de archivos: crea zip, 7z y tar, y abre también rar y zst."
               : "File compressor: creates zip, 7z and tar, and also opens rar and zst."));
  for (const std::string& ext : kExtensions) {
    values.push_back("Software\\Morvek\\Capabilities\\FileAssociations|\"" + ext +
                     "\"=sz:Morvek.Archivo");
  }
  values.push_back(
      "Software\\RegisteredApplications|\"Morvek\"=sz:Software\\Morvek\\Capabilities");
  return values;
}

// Saves and clears the three locale variables before each test and restores them afterwards.
class LanguageEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

using RegistrationHives = LanguageEnvironment;

TEST_F(RegistrationHives, MenuAndDeclarationMatchTheLayoutPerUserAndMachineWide) {
  struct Case {
    const char* lang;
    bool per_user;
    bool spanish;
  };
  // A Spanish locale registers per user; a German locale registers machine-wide and falls back to
  // English.
  for (const Case& c : {Case{"es_MX.UTF-8", true, true}, Case{"de_DE.UTF-8", false, false}}) {
    SCOPED_TRACE(c.lang);
    ::setenv("LANG", c.lang, 1);
    ScratchFolder dir;
    // The desktop is elevated exactly when registering machine-wide.
    const Desktop desktop = make_desktop(dir.path(), !c.per_user, kExe, user_language_is_spanish());
    // The locale alone decides the language: es_MX counts as Spanish, de_DE does not.
    ASSERT_EQ(desktop.spanish, c.spanish);
    const RegRoot root = c.per_user ? RegRoot::CurrentUser : RegRoot::LocalMachine;
    const RegRoot other = c.per_user ? RegRoot::LocalMachine : RegRoot::CurrentUser;

    // Registering the menu must notify the desktop of the association change exactly once.
    const uint64_t notified = association_change_notifications();
    ASSERT_TRUE(register_classic_menu(desktop, c.per_user));
    const auto menu = expected_menu(c.spanish);
    ASSERT_EQ(menu.size(), 192u);
    // Compared unsorted, so the values must appear in the write order that expected_menu produces.
    EXPECT_EQ(hive_values(desktop.registry, root), menu);
    EXPECT_EQ(association_change_notifications(), notified + 1);
    // The state reads back the program path and which root holds the menu.
    const ClassicMenuState state = classic_menu_state(desktop);
    EXPECT_TRUE(state.registered);
    EXPECT_EQ(state.exe, kExe);
    EXPECT_EQ(state.machine, !c.per_user);

    ASSERT_TRUE(register_default_app(desktop, c.per_user));
    auto declared = menu;
    const auto declaration = expected_declaration(c.spanish);
    ASSERT_EQ(declaration.size(), 34u);
    // The ProgID and extension keys sit among the classes, the rest after them.
    declared.insert(declared.end(), declaration.begin(), declaration.end());
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // Compared as sorted lists, so only the content matters, not where each value lands.
    EXPECT_EQ(sorted(hive_values(desktop.registry, root)), sorted(declared));
    const DefaultAppState apps = default_app_state(desktop);
    EXPECT_TRUE(apps.registered);
    EXPECT_EQ(apps.machine, !c.per_user);

    // Registering again changes nothing.
    const auto before = *desktop.registry.dump(root);
    ASSERT_TRUE(register_classic_menu(desktop, c.per_user));
    ASSERT_TRUE(register_default_app(desktop, c.per_user));
    EXPECT_EQ(*desktop.registry.dump(root), before);
    // Nothing leaks into the other root.
    EXPECT_EQ(hive_values(desktop.registry, other), std::vector<std::string>{});

    ASSERT_TRUE(remove_classic_menus(desktop, c.per_user));
    ASSERT_TRUE(unregister_default_app(desktop, c.per_user));
    EXPECT_EQ(hive_values(desktop.registry, root), std::vector<std::string>{});
    EXPECT_FALSE(classic_menu_state(desktop).registered);
    EXPECT_FALSE(default_app_state(desktop).registered);
    // Unregistering what is not there succeeds.
    ASSERT_TRUE(remove_classic_menus(desktop, c.per_user));
    ASSERT_TRUE(unregister_default_app(desktop, c.per_user));
  }
}

// Registering deletes the older Zelvar verbs under Directory and .rar. Another application's verb,
// its OpenWithProgids value and an extra subkey inside the Morvek verb stay.
TEST_F(RegistrationHives, OldVerbGoesForeignEntriesStay) {
  ScratchFolder dir;
  const Desktop desktop = make_desktop(dir.path(), false, kExe, false);
  const auto& store = desktop.registry;
  auto old_verb = store.create_key(kUser, "Software\\Classes\\Directory\\shell\\Zelvar\\shell\\x");
  auto old_ext = store.create_key(kUser, "Software\\Classes\\SystemFileAssociations\\.rar\\shell\\Zelvar");
  auto foreign = store.create_key(kUser, "Software\\Classes\\*\\shell\\OtraApp\\command");
  auto leftover = store.create_key(kUser, "Software\\Classes\\*\\shell\\Morvek\\shell\\09viejo");
  auto open_with = store.create_key(kUser, "Software\\Classes\\.zip\\OpenWithProgids");
  ASSERT_TRUE(old_verb && old_ext && foreign && leftover && open_with);
  ASSERT_TRUE(store.set_value(*foreign, "", platform::reg_string("otra")));
  ASSERT_TRUE(store.set_value(*open_with, "OtraApp.Zip", platform::reg_string("")));

  ASSERT_TRUE(register_classic_menu(desktop, true));
  ASSERT_TRUE(register_default_app(desktop, true));
  EXPECT_FALSE(store.open_key(kUser, "Software\\Classes\\Directory\\shell\\Zelvar", RegAccess::Read));
  EXPECT_FALSE(store.open_key(kUser, "Software\\Classes\\SystemFileAssociations\\.rar\\shell\\Zelvar",
                              RegAccess::Read));
  EXPECT_TRUE(store.open_key(kUser, "Software\\Classes\\*\\shell\\Morvek\\shell\\09viejo",
                             RegAccess::Read));

  ASSERT_TRUE(remove_classic_menus(desktop, true));
  ASSERT_TRUE(unregister_default_app(desktop, true));
  // After removal only the two foreign values remain.
  EXPECT_EQ(hive_values(store, RegRoot::CurrentUser),
            (std::vector<std::string>{"Software\\Classes\\*\\shell\\OtraApp\\command|@=sz:otra",
                                      "Software\\Classes\\.zip\\OpenWithProgids|\"OtraApp.Zip\"=sz:"}));
}

// A registration cut short at any write never reads as made and tells the desktop nothing.
TEST_F(RegistrationHives, FailureAtEveryWriteNeverReadsAsRegistered) {
  // allowed rises from 0 until registration succeeds. Each shorter run must fail with code 1016,
  // leave the menu unregistered and send no notification.
  for (long allowed = 0;; ++allowed) {
    ScratchFolder dir;
    Desktop desktop = make_desktop(dir.path(), false, kExe, true);
    // The store refuses every change after the first allowed ones.
    desktop.registry.fail_changes_after_for_testing(allowed);
    const uint64_t notified = association_change_notifications();
    auto registered = register_classic_menu(desktop, true);
    if (registered) {
      // Success needs more than 192 allowed changes, because writing the 192 values alone takes
      // that many.
      EXPECT_GT(allowed, 192);
      EXPECT_TRUE(classic_menu_state(desktop).registered);
      break;
    }
    EXPECT_EQ(registered.error().code, 1016u);
    EXPECT_TRUE(registered.error().text.ends_with("(os error 1016)"));
    EXPECT_FALSE(classic_menu_state(desktop).registered) << allowed;
    EXPECT_EQ(association_change_notifications(), notified) << allowed;
  }
}

// A double quote in the program path cannot go into a quoted command, so both registrations
// refuse. The unchanged dump shows that not even the old Zelvar key was removed first.
TEST_F(RegistrationHives, ProgramPathWithADoubleQuoteIsRefusedBeforeAnyWrite) {
  ScratchFolder dir;
  const Desktop desktop = make_desktop(dir.path(), false, "/opt/a\"b/Morvek", true);
  auto zelvar = desktop.registry.create_key(kUser, "Software\\Classes\\*\\shell\\Zelvar");
  ASSERT_TRUE(zelvar);
  const auto before = *desktop.registry.dump(RegRoot::CurrentUser);
  for (auto result : {register_classic_menu(desktop, true), register_default_app(desktop, true)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "La ruta del programa contiene comillas dobles, que un comando del registro no "
              "puede llevar: /opt/a\"b/Morvek");
  }
  EXPECT_EQ(*desktop.registry.dump(RegRoot::CurrentUser), before);
}

TEST(ClassicMenuState, ProgramPathComesFromTheProbeCommandsQuotes) {
  // The state reads only this one command. Its key existing makes the menu registered, and its
  // sitting under HKLM makes it machine-wide.
  const std::string probe = "Software\\Classes\\*\\shell\\Morvek\\shell\\03opciones\\command";
  struct Case {
    const char* command;
    std::optional<std::string> exe;
  };
  // exe is the text between the first double quote and the next one, or up to the end when no
  // second quote follows. With no quote at all, or an empty command, exe is none while registered
  // stays true.
  for (const Case& c : {Case{"\"/a b/M\" --compress \"%1\"", "/a b/M"},
                        Case{"sin comillas", std::nullopt}, Case{"x \"/solo/una", "/solo/una"},
                        Case{"", std::nullopt}}) {
    ScratchFolder dir;
    const Desktop desktop = make_desktop(dir.path(), true, kExe, false);
    auto key = desktop.registry.create_key(kMachine, probe);
    ASSERT_TRUE(key);
    ASSERT_TRUE(reg_set_string(desktop, *key, "", c.command));
    const ClassicMenuState state = classic_menu_state(desktop);
    EXPECT_TRUE(state.registered) << c.command;
    EXPECT_TRUE(state.machine) << c.command;
    EXPECT_EQ(state.exe, c.exe) << c.command;
  }
}

TEST(DefaultAppState, UserChoiceCountsOnlyTheExactProgIdThatExists) {
  ScratchFolder dir;
  const Desktop desktop = make_desktop(dir.path(), true, kExe, false);
  // Writes a UserChoice ProgId for one extension in the per-user hive.
  auto choose = [&](const std::string& ext, const std::string& prog_id) {
    auto key = desktop.registry.create_key(
        kUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\" + ext +
                   "\\UserChoice");
    ASSERT_TRUE(key && reg_set_string(desktop, *key, "ProgId", prog_id));
  };
  choose(".zip", "Morvek.Archivo");
  // .rar differs only in letter case and .7z names another ProgID, so neither counts.
  choose(".rar", "morvek.archivo");
  choose(".001", "Morvek.Archivo");
  choose(".7z", "Morvek.Archivo2");
  // Without the ProgID among the classes no choice counts.
  EXPECT_EQ(default_app_state(desktop).defaults, std::vector<std::string>{});
  ASSERT_TRUE(register_default_app(desktop, false));  // machine-wide only
  const DefaultAppState state = default_app_state(desktop);
  // Once the ProgID exists, machine-wide being enough, only the exact matches .zip and .001 count;
  // total stays 14.
  EXPECT_EQ(state.defaults, (std::vector<std::string>{".zip", ".001"}));
  EXPECT_TRUE(state.registered);
  EXPECT_TRUE(state.machine);
  EXPECT_EQ(state.total, 14);
}

TEST(RegReadString, TypesSizesAndBadUnits) {
  ScratchFolder dir;
  const Desktop desktop = make_desktop(dir.path(), false, kExe, false);
  auto key = desktop.registry.create_key(kUser, "Software\\Valores");
  ASSERT_TRUE(key);
  // Builds UTF-16 little-endian bytes from code units, low byte first.
  auto units = [](std::initializer_list<uint16_t> list) {
    std::vector<uint8_t> bytes;
    for (uint16_t u : list) {
      bytes.push_back(static_cast<uint8_t>(u));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
  };
  const std::string long_text(3000, 'x');  // 6002 bytes: past the first 2048
  struct Case {
    const char* name;
    platform::RegValue value;
    std::expected<std::string, uint32_t> expected;
  };
  // REG_EXPAND_SZ comes back unexpanded, REG_MULTI_SZ joins its strings with newlines, a lone
  // surrogate becomes U+FFFD, a missing terminator is accepted and an odd last byte is dropped.
  // Non-string types fail with code 222.
  const std::vector<Case> cases = {
      {"long", platform::reg_string(long_text), long_text},
      {"expand", {platform::kRegExpandSz, units({'%', 'A', '%', 0})}, "%A%"},
      {"multi", {platform::kRegMultiSz, units({'a', 0, 'b', 'c', 0, 0})}, "a\nbc"},
      {"lone surrogate", {platform::kRegSz, units({'a', 0xD800, 'b', 0})}, "a\uFFFDb"},
      {"pair", {platform::kRegSz, units({0xD83D, 0xDE00, 0})}, "\U0001F600"},
      {"no terminator", {platform::kRegSz, units({'h', 'i'})}, "hi"},
      {"odd byte", {platform::kRegSz, {'h', 0, 'i'}}, "h"},
      {"dword", platform::reg_dword(22631), std::unexpected(222u)},
      {"binary", {platform::kRegBinary, {1, 2}}, std::unexpected(222u)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(desktop.registry.set_value(*key, c.name, c.value)) << c.name;
    auto read = reg_read_string(desktop, *key, c.name);
    if (c.expected) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text;
      EXPECT_EQ(*read, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().code, c.expected.error()) << c.name;
      EXPECT_EQ(read.error().text,
                "The file type being saved or retrieved has been blocked. (os error 222)");
    }
  }
  // A missing value gives a not-found error, distinct from the type error.
  auto missing = reg_read_string(desktop, *key, "ninguno");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(WindowsVersion, BuildNumberDecidesWindows11) {
  struct Case {
    std::optional<std::string> build;
    bool win11;
  };
  // Surrounding blanks and a leading + are accepted. Any other non-digit, an empty text or a value
  // above 4294967295 fails. Builds from 22000 on count as Windows 11, and a missing value counts
  // as not Windows 11.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"19045", false}, {"22000", true}, {"  22631 \t", true},
      {"+22621", true},      {"", false},      {"22621.1", false}, {"+", false},
      {"4294967296", false}, {"4294967295", true}, {"-22631", false},
  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    const Desktop desktop = make_desktop(dir.path(), true, kExe, false);
    if (c.build) {
      auto key = desktop.registry.create_key(kMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
      ASSERT_TRUE(key && reg_set_string(desktop, *key, "CurrentBuildNumber", *c.build));
    }
    EXPECT_EQ(is_windows11(desktop), c.win11) << c.build.value_or("(none)");
  }
}

TEST(PackageIdentity, NeedsBothTheFolderAndTheFamily) {
  ScratchFolder dir;
  // The program sits under a WindowsApps folder, yet without a family name there is no identity.
  Desktop desktop = make_desktop(dir.path(), false, "/opt/WindowsApps/Morvek_1.0/Morvek", false);
  EXPECT_EQ(package_family_name(desktop), std::nullopt);
  desktop.package_family = "Dalmino.Morvek_abc123";
  EXPECT_EQ(package_family_name(desktop), "Dalmino.Morvek_abc123");
  desktop.package_family = "";
  EXPECT_EQ(package_family_name(desktop), "");  // an empty name is still a name
  // A family with the program outside WindowsApps is not an identity either.
  desktop.program = "/opt/Apps/Morvek";
  desktop.package_family = "Dalmino.Morvek_abc123";
  EXPECT_EQ(package_family_name(desktop), std::nullopt);
}

TEST(PsQuote, DoublesEverySingleQuoteCharacter) {
  // Each single quote, straight or one of the four typographic ones, is doubled inside the
  // surrounding single quotes. Double quotes, dashes, $, backtick and semicolon stay as they are,
  // and empty text gives ''.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Copias\\Doc's\\Apps", "'C:\\Copias\\Doc''s\\Apps'"},
      {"/a\u2018b\u2019c\u201Ad\u201Be", "'/a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"/a\u201Cb\u2014c", "'/a\u201Cb\u2014c'"},  // double quotes and dashes stay single
      {"$x `y; z", "'$x `y; z'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(ps_quote(text), quoted) << text;
}

}  // namespace
}  // namespace morvek::app
