// The six commands through the dispatcher, with the fake PowerShell in the system's place
// and a copy of the built program as the running one.
#include "app/registration/registration_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/blocking_pool.h"
#include "app/command_table.h"
#include "app/registration/classic_menu.h"
#include "app/registration/default_app.h"
#include "app/registration/modern_menu.h"
#include "app/registration/registration_test_support.h"
#include "app/test_fakes.h"
#include "platform/path_text.h"
#include "platform/process_runner.h"

namespace morvek::app {
namespace {

using platform::RegRoot;
using testing::hive_values;
using testing::ScratchFolder;

// The install script as the fake expects it, with {msix} and {folder} later filled by replace_all
// with single-quoted paths; both package names are removed first, ignoring their absence, before
// the add.
constexpr std::string_view kInstallScript =
    "$ErrorActionPreference = 'Stop'\n"
    "Get-AppxPackage -Name 'Dalmino.Morvek' | Remove-AppxPackage -ErrorAction SilentlyContinue\n"
    "Get-AppxPackage -Name 'Dalmino.Zelvar' | Remove-AppxPackage -ErrorAction SilentlyContinue\n"
    "Add-AppxPackage -Path {msix} -ExternalLocation {folder}\n";
// Unregistering the modern menu runs exactly this text: the install script's two removal lines
// without the 'Stop' line and the add.
constexpr std::string_view kRemovalScript =
    "Get-AppxPackage -Name 'Dalmino.Morvek' | Remove-AppxPackage -ErrorAction SilentlyContinue\n"
    "Get-AppxPackage -Name 'Dalmino.Zelvar' | Remove-AppxPackage -ErrorAction SilentlyContinue";
// The status query's script. The fake answers it with a count, and a count of 0 reads as the
// modern menu not being installed (see PowerShellOutputAndFailures).
constexpr std::string_view kCountScript =
    "(Get-AppxPackage -Name 'Dalmino.Morvek' | Measure-Object).Count";

// Replaces every occurrence of from. The search resumes after the inserted text, so a replacement
// that itself contains from is never scanned again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each test gets scratch folders for the registry hives, the fake PowerShell's log and the
// installed program, plus a dispatcher over the real command table with backend doubles. Commands
// then run through call() as the page would send them.
class RegistrationCommands : public ::testing::Test {
 protected:
  // Every variable in kVariables is saved and cleared first, so nothing from the outer environment
  // or an earlier test leaks in. Then Spanish messages are forced, the registry is pointed at the
  // scratch folder, and PowerShell is replaced by the fake, which writes log.jsonl and packages
  // into FAKE_PS_DIR.
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("LANG", "es_MX.UTF-8", 1);
    ::setenv("MORVEK_PLATFORM_DIR", registry_dir_.path().c_str(), 1);
    ::setenv("MORVEK_POWERSHELL", MORVEK_FAKE_POWERSHELL, 1);
    ::setenv("FAKE_PS_DIR", ps_dir_.path().c_str(), 1);
    // The default folder name has a blank in it, so every test already runs with a path that needs
    // quoting.
    install_program(programs_.path() / "Mis Programas");
  }
  // Unsetting everything before restoring the saved values also removes variables a test set that
  // were absent before SetUp.
  void TearDown() override {
    set_running_program_for_testing(std::nullopt);
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // A copy of the built program in `folder`, made the running program.
  void install_program(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    program_ = folder / "Morvek";
    // Overwriting keeps a repeated install into a folder already used from failing.
    std::filesystem::copy_file(MORVEK_PROGRAM, program_,
                               std::filesystem::copy_options::overwrite_existing);
    // From here on the commands treat this copy as the running program. Its folder decides where
    // resources are looked for and which path is written into the registry.
    set_running_program_for_testing(program_);
  }
  // Writes a one-byte file into the program's resources folder. That folder must already exist, as
  // ship_package makes sure, because the ofstream does not create it.
  void ship(const std::string& name) {
    std::ofstream(program_.parent_path() / "resources" / name) << "x";
  }
  void ship_package() {
    std::filesystem::create_directories(program_.parent_path() / "resources");
    ship("Morvek.msix");
  }
  // Writes CurrentBuildNumber into the machine hive. The commands use it to decide whether the
  // system counts as Windows 11 (see BuildNumberDecidesWindows11).
  void set_build(const std::string& build) {
    platform::RegistryStore machine(registry_dir_.path(), true);
    auto key = machine.create_key(platform::RegKey::predefined(RegRoot::LocalMachine),
                                  "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_TRUE(key && machine.set_value(*key, "CurrentBuildNumber", platform::reg_string(build)));
  }
  // Builds a Spanish Desktop over the same scratch hives the dispatcher uses. Pointing it at the
  // fake PowerShell lets direct library calls and dispatched commands share one log.
  Desktop desktop(bool elevated = false) {
    Desktop d = testing::make_desktop(registry_dir_.path(), elevated, program_, true);
    d.powershell = MORVEK_FAKE_POWERSHELL;
    return d;
  }

  CommandOutcome call(std::string_view name, const Json& args = Json::object()) {
    return morvek::app::testing::call_and_wait(dispatcher_, name, args);
  }
  // Folds both outcomes into one string, so a success record and an error text compare with a
  // single EXPECT_EQ. A command with no data answers the text null.
  std::string record(std::string_view name) {
    auto answer = call(name);
    return answer ? dump_compact(*answer) : "error: " + answer.error();
  }
  // Returns one JSON record per fake PowerShell run, in run order. With no log file yet, the list
  // is empty.
  std::vector<Json> ps_log() const {
    std::vector<Json> entries;
    std::ifstream in(ps_dir_.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);) entries.push_back(parse_json(line));
    return entries;
  }
  std::vector<std::string> ps_kinds() const {
    std::vector<std::string> kinds;
    for (const Json& entry : ps_log()) kinds.push_back(entry["kind"]);
    return kinds;
  }
  // Returns the fake's installed package names, each line kept with a trailing newline, so an
  // empty answer means nothing is installed.
  std::string installed_packages() const {
    std::ifstream in(ps_dir_.path() / "packages");
    std::string names;
    for (std::string line; std::getline(in, line);) names += line + "\n";
    return names;
  }
  // Reads the hive through a new store on each call and returns it in the write-order text form of
  // hive_values.
  std::vector<std::string> values(RegRoot root) {
    return hive_values(platform::RegistryStore(registry_dir_.path(), false), root);
  }
  // Recomputed on each call because install_program changes program_.
  std::string program_text_now() const { return platform::path_text(program_); }

  // Lists every variable the tests or the fake read. A name missing here would not be cleared by
  // SetUp and could carry over into the next test.
  static constexpr const char* kVariables[] = {
      "LANG", "LC_ALL", "LC_MESSAGES", "MORVEK_PLATFORM_DIR", "MORVEK_ELEVATED",
      "MORVEK_POWERSHELL", "MORVEK_PACKAGE_FAMILY", "FAKE_PS_DIR", "FAKE_PS_CONSENT",
      "FAKE_PS_FLOOD", "FAKE_PS_INSTALL_EXIT", "FAKE_PS_INSTALL_ERR", "FAKE_PS_COUNT_EXIT",
      "FAKE_PS_COUNT_ERR", "FAKE_PS_COUNT_OUT", "FAKE_PS_REMOVE_EXIT"};
  std::vector<std::pair<std::string, std::string>> saved_;
  ScratchFolder registry_dir_;
  ScratchFolder ps_dir_;
  ScratchFolder programs_;
  std::filesystem::path program_;
  morvek::app::testing::BackendDoubles doubles_;
  BlockingPool pool_;
  // Declared after doubles_ and pool_ because members initialise in declaration order and the
  // dispatcher is built from both.
  Dispatcher dispatcher_{command_table(), doubles_.context, pool_};
};

// Builds the expected context_menu_status record in the command's key order. An empty exe becomes
// a JSON null, and dev is false in every record built here.
std::string menu_record(bool registered, const std::string& exe, const std::string& current,
                        bool supported, bool win11, bool available, bool modern, bool machine,
                        bool tienda) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"registered\":") + b(registered) + ",\"exe\":" +
         (exe.empty() ? "null" : "\"" + exe + "\"") + ",\"current_exe\":\"" + current +
         "\",\"supported\":" + b(supported) + ",\"win11\":" + b(win11) +
         ",\"modern_available\":" + b(available) + ",\"modern\":" + b(modern) +
         ",\"machine\":" + b(machine) + ",\"dev\":false,\"tienda\":" + b(tienda) + "}";
}

TEST_F(RegistrationCommands, StatusRecordsFollowTheRegistryAndTheSystem) {
  const std::string exe = program_text_now();
  // total is 14, the number of extensions the declaration covers (kExtensions in
  // registration_test.cpp).
  const std::string nothing_declared =
      R"({"supported":true,"dev":false,"registered":false,"defaults":[],"total":14,"machine":false,"tienda":false})";
  // Windows 10 (no build number): no PowerShell for the status.
  EXPECT_EQ(record("context_menu_status"),
            menu_record(false, "", exe, true, false, false, false, false, false));
  EXPECT_EQ(record("default_app_status"), nothing_declared);
  // Neither status command starts PowerShell while the system is not Windows 11.
  EXPECT_EQ(ps_log().size(), 0u);

  // Per user, machine-wide, both.
  ASSERT_TRUE(register_classic_menu(desktop(), true));
  ASSERT_TRUE(register_default_app(desktop(), true));
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, exe, exe, true, false, false, false, false, false));
  EXPECT_EQ(record("default_app_status"),
            R"({"supported":true,"dev":false,"registered":true,"defaults":[],"total":14,"machine":false,"tienda":false})");
  // An elevated desktop with per_user false writes the machine-wide copies, after which both
  // records report machine true.
  ASSERT_TRUE(register_classic_menu(desktop(true), false));
  ASSERT_TRUE(register_default_app(desktop(true), false));
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, exe, exe, true, false, false, false, true, false));
  EXPECT_EQ(record("default_app_status"),
            R"({"supported":true,"dev":false,"registered":true,"defaults":[],"total":14,"machine":true,"tienda":false})");
  // With only the per-user copies removed, the machine-wide ones still count as registered.
  ASSERT_TRUE(remove_classic_menus(desktop(), true));
  ASSERT_TRUE(unregister_default_app(desktop(), true));
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, exe, exe, true, false, false, false, true, false));
  EXPECT_EQ(ps_log().size(), 0u);

  // Windows 11 without the package file: still no PowerShell.
  set_build("22631");
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, exe, exe, true, true, false, false, true, false));
  EXPECT_EQ(ps_log().size(), 0u);
  // With it: one count query.
  ship_package();
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, exe, exe, true, true, true, false, true, false));
  EXPECT_EQ(ps_kinds(), std::vector<std::string>{"COUNT"});
  // The script is the sixth argument, after the four fixed switches and -Command.
  EXPECT_EQ(ps_log()[0]["args"],
            Json({"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                  kCountScript}));
}

// What the page gets when a status worker ends without a result, in key order.
TEST(RegistrationCommandTable, StatusCommandsHaveTheirNoResultRecords) {
  // The two fallbacks differ. The menu's record says supported false with an empty current_exe;
  // the default-app record says supported true with total 0.
  const std::vector<std::pair<std::string_view, std::string>> expected = {
      {"context_menu_status",
       R"({"registered":false,"exe":null,"current_exe":"","supported":false,"win11":false,"modern_available":false,"modern":false,"machine":false,"dev":false,"tienda":false})"},
      {"default_app_status",
       R"({"supported":true,"dev":false,"registered":false,"defaults":[],"total":0,"machine":false,"tienda":false})"},
  };
  for (const auto& [name, record] : expected) {
    const auto table = command_table();
    const auto spec = std::find_if(table.begin(), table.end(),
                                   [&](const CommandSpec& c) { return c.name == name; });
    ASSERT_NE(spec, table.end()) << name;
    ASSERT_TRUE(spec->when_no_result) << name;
    EXPECT_EQ(dump_compact(*spec->when_no_result), record) << name;
  }
}

// Without the platform directory there is no registry. The status records report this as supported
// false, and the write commands fail with kNoDesktopRegistry.
TEST_F(RegistrationCommands, WithoutARegistryNothingIsSupportedOrWritten) {
  ::unsetenv("MORVEK_PLATFORM_DIR");
  const std::string exe = program_text_now();
  EXPECT_EQ(record("context_menu_status"),
            menu_record(false, "", exe, false, false, false, false, false, false));
  EXPECT_EQ(record("default_app_status"),
            R"({"supported":false,"dev":false,"registered":false,"defaults":[],"total":14,"machine":false,"tienda":false})");
  for (const char* command : {"context_menu_register", "context_menu_unregister",
                              "default_app_register", "default_app_unregister"}) {
    auto answer = call(command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), kNoDesktopRegistry) << command;
  }
  // An empty registry folder, no PowerShell run and no settings page opened show that each command
  // failed before doing any work.
  EXPECT_TRUE(std::filesystem::is_empty(registry_dir_.path()));
  EXPECT_EQ(ps_log().size(), 0u);
  EXPECT_TRUE(doubles_.opener.log().empty());
}

TEST_F(RegistrationCommands, RegisterPerUserInstallsTheMenuPackageOnWindows11) {
  set_build("22631");
  ship_package();
  ship("Morvek.cer");
  // A successful register answers null. Per user it writes the 192 classic menu values and, on
  // Windows 11 with the package, runs one install.
  EXPECT_EQ(record("context_menu_register"), "null");
  EXPECT_EQ(values(RegRoot::CurrentUser).size(), 192u);
  ASSERT_EQ(ps_kinds(), std::vector<std::string>{"INSTALL"});
  const std::string folder = program_.parent_path().string();
  const std::string script =
      replace_all(replace_all(std::string(kInstallScript), "{msix}",
                              "'" + folder + "/resources/Morvek.msix'"),
                  "{folder}", "'" + folder + "'");
  // When Morvek.cer is shipped, one extra line follows the 'Stop' line: the certificate import,
  // wrapped in try/catch so a failed import does not end the script.
  const std::string with_certificate = replace_all(
      script, "'Stop'\n",
      "'Stop'\ntry { Import-Certificate -FilePath '" + folder +
          "/resources/Morvek.cer' -CertStoreLocation Cert:\\LocalMachine\\TrustedPeople | "
          "Out-Null } catch { }\n");
  EXPECT_EQ(ps_log()[0]["args"][5], with_certificate);
  EXPECT_EQ(installed_packages(), "Dalmino.Morvek\n");
  // After the install the count query finds the package, so modern is true. machine stays false
  // because everything went per user.
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, folder + "/Morvek", folder + "/Morvek", true, true, true, true,
                        false, false));

  // Without the certificate: four lines. Unregistering removes the package, no elevation.
  std::filesystem::remove(program_.parent_path() / "resources" / "Morvek.cer");
  // Registering again with the certificate gone produces the plain four-line script.
  EXPECT_EQ(record("context_menu_register"), "null");
  EXPECT_EQ(ps_log().back()["args"][5], script);
  EXPECT_EQ(record("context_menu_unregister"), "null");
  EXPECT_EQ(ps_log().back()["args"][5], kRemovalScript);
  EXPECT_EQ(installed_packages(), "");
  EXPECT_EQ(values(RegRoot::CurrentUser), std::vector<std::string>{});
  // The COUNT comes from the status call. Unregistering runs the removal without a count query
  // first.
  EXPECT_EQ(ps_kinds(), (std::vector<std::string>{"INSTALL", "COUNT", "INSTALL", "REMOVE"}));
}

TEST_F(RegistrationCommands, QuotedPathsNameTheSameFileAfterUnquoting) {
  set_build("22631");
  // The folder names contain an apostrophe, typographic single quotes, blanks with $HOME, a
  // backtick and a semicolon, all characters PowerShell treats specially outside single quotes.
  for (const char* name : {"Doc's Apps", "a\u2018b\u2019c\u201Ad\u201Be", "con blancos  y $HOME",
                           "tilde`n", "uno;dos"}) {
    SCOPED_TRACE(name);
    install_program(programs_.path() / name);
    ship_package();
    EXPECT_EQ(record("context_menu_register"), "null");
    const Json last = ps_log().back();
    ASSERT_EQ(last["kind"], "INSTALL");
    const std::string folder = program_.parent_path().string();
    // The fake reports the paths it received after unquoting. They must equal the raw folder, so
    // ps_quote kept each name intact.
    EXPECT_EQ(last["paths"], Json({folder + "/resources/Morvek.msix", folder}));
    EXPECT_EQ(last["exit"], 0);
  }
}

TEST_F(RegistrationCommands, FailingInstallAddsTheCertificateHintWhenItIsAboutTrust) {
  set_build("22631");
  ship_package();
  struct Case {
    const char* err;
    std::string expected;
  };
  // The hint is appended only when the error text is about trust; the third case passes through
  // unchanged.
  const std::string hint =
      " \u2014 el certificado no es de confianza en esta PC: usa \"Activar como administrador\" "
      "o reinstala con el instalador.";
  // The first case shows stderr trimmed of its leading blanks and trailing CRLF before the hint is
  // added.
  for (const Case& c : {Case{"  Error 0x800B0109 al instalar\r\n", "Error 0x800B0109 al instalar" + hint},
                        Case{"Certificate chain failed\n", "Certificate chain failed" + hint},
                        Case{"Sin espacio\n", "Sin espacio"}}) {
    ::setenv("FAKE_PS_INSTALL_EXIT", "1", 1);
    ::setenv("FAKE_PS_INSTALL_ERR", c.err, 1);
    auto answer = call("context_menu_register");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Menú moderno de Windows 11: " + c.expected);
  }
  // The classic menu stays written.
  EXPECT_EQ(values(RegRoot::CurrentUser).size(), 192u);
}

TEST_F(RegistrationCommands, ElevatedRegisterRunsTheProgramThroughThePrompt) {
  set_build("22631");
  ship_package();
  ASSERT_TRUE(register_classic_menu(desktop(), true));
  ASSERT_TRUE(register_default_app(desktop(), true));
  // With elevated set, register runs the program again through an elevation prompt with --register
  // instead of writing in this process.
  auto answer = call("context_menu_register", {{"elevated", true}});
  ASSERT_TRUE(answer) << answer.error();
  // The elevated instance ran its own PowerShell for the package, inside the elevation.
  ASSERT_EQ(ps_kinds(), (std::vector<std::string>{"INSTALL", "ELEVATE"}));
  const Json elevation = ps_log().back();
  // The script calls Start-Process with -Verb RunAs -Wait -PassThru and then exits with the
  // child's code, so the command learns whether the elevated instance succeeded.
  EXPECT_EQ(elevation["args"][5],
            "$ErrorActionPreference = 'Stop'\n$p = Start-Process -FilePath '" + program_text_now() +
                "' -ArgumentList '--register' -Verb RunAs -Wait -PassThru\nexit $p.ExitCode");
  // Only the program path is reported as a quoted path in this script.
  EXPECT_EQ(elevation["paths"], Json({program_text_now()}));
  EXPECT_EQ(elevation["elevated_exit"], 0);
  EXPECT_EQ(installed_packages(), "Dalmino.Morvek\n");
  // HKLM: the build number, the menu and the declaration; the per-user copies are gone.
  EXPECT_EQ(values(RegRoot::LocalMachine).size(), 1u + 192u + 34u);
  // The machine hive holds 1 + 192 + 34 = 227 values: the build number from set_build, the menu
  // and the declaration. The per-user hive ends empty.
  EXPECT_EQ(values(RegRoot::CurrentUser), std::vector<std::string>{});
  const std::string exe = program_text_now();
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, exe, exe, true, true, true, true, true, false));

  // Removing the machine-wide menu and declaration asks for elevation each time.
  const size_t calls = ps_log().size();
  // Counting from calls isolates the elevations caused by the two unregister commands.
  EXPECT_EQ(record("context_menu_unregister"), "null");
  EXPECT_EQ(record("default_app_unregister"), "null");
  std::vector<std::string> flags;
  for (size_t i = calls; i < ps_log().size(); ++i) {
    if (ps_log()[i]["kind"] == "ELEVATE") flags.push_back(ps_log()[i]["flag"]);
  }
  // Each command elevates with its own verb, one prompt per command.
  EXPECT_EQ(flags, (std::vector<std::string>{"--unregister-menu-machine",
                                             "--unregister-default-machine"}));
  // Only the build number is left in the machine hive.
  EXPECT_EQ(values(RegRoot::LocalMachine).size(), 1u);
}

TEST_F(RegistrationCommands, RefusedOrFailingElevationAnswersItsText) {
  ::setenv("FAKE_PS_CONSENT", "decline", 1);
  // When the prompt is declined, the fake's Start-Process error text becomes the command's error
  // unchanged.
  auto declined = call("context_menu_register", {{"elevated", true}});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(),
            "Start-Process : Este comando no se puede ejecutar debido al error: La operación fue "
            "cancelada por el usuario.");
  ::unsetenv("FAKE_PS_CONSENT");
  // The elevated instance fails (a damaged machine hive) and its text cannot come back.
  std::ofstream(registry_dir_.path() / "HKLM.hive") << "dañado";
  // Overwriting the machine hive makes the elevated instance fail. Only its exit code 1 reaches
  // the command, so the error is the generic text with that code.
  auto failed = call("context_menu_register", {{"elevated", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "El proceso de administrador terminó con el código 1");
  EXPECT_EQ(ps_log().back()["elevated_exit"], 1);
}

TEST_F(RegistrationCommands, PackagedInstallAnswersFixedRecordsAndWritesNothing) {
  // Installs the program under Program Files\WindowsApps, the folder half of package identity.
  install_program(programs_.path() / "Program Files" / "WindowsApps" / "Dalmino.Morvek_1.0");
  ASSERT_TRUE(register_default_app(desktop(), true));
  const std::string exe = program_text_now();
  // The marker alone, then the family alone, are not a package.
  EXPECT_EQ(record("default_app_status"),
            R"({"supported":true,"dev":false,"registered":true,"defaults":[],"total":14,"machine":false,"tienda":false})");
  ::setenv("MORVEK_PACKAGE_FAMILY", "Dalmino.Morvek_8wekyb3d8bbwe", 1);
  // Taken after the family is set, so the later writes are checked against the hive that already
  // holds the per-user declaration.
  const auto before = values(RegRoot::CurrentUser);

  // Once packaged, exe turns null and every flag reports true, tienda included.
  EXPECT_EQ(record("context_menu_status"),
            menu_record(true, "", exe, true, true, true, true, true, true));
  // total drops to 0 and machine reads false, while registered stays true from the per-user
  // declaration.
  EXPECT_EQ(record("default_app_status"),
            R"({"supported":true,"dev":false,"registered":true,"defaults":[],"total":0,"machine":false,"tienda":true})");
  // None of the three commands writes anything or runs PowerShell. default_app_register only opens
  // the settings page by the package's app id, which is the family followed by !Morvek.
  EXPECT_EQ(record("context_menu_register"), "null");
  EXPECT_EQ(record("context_menu_unregister"), "null");
  EXPECT_EQ(record("default_app_register"), "null");
  EXPECT_EQ(values(RegRoot::CurrentUser), before);
  ASSERT_EQ(doubles_.opener.log().size(), 1u);
  EXPECT_EQ(doubles_.opener.log()[0].target,
            "ms-settings:defaultapps?registeredAUMID=Dalmino.Morvek_8wekyb3d8bbwe!Morvek");
  EXPECT_EQ(ps_log().size(), 0u);
  // Removal makes no package test.
  EXPECT_EQ(record("default_app_unregister"), "null");
  EXPECT_EQ(values(RegRoot::CurrentUser), std::vector<std::string>{});

  ::unsetenv("MORVEK_PACKAGE_FAMILY");
  // The family alone, with the program outside WindowsApps, gives the ordinary record again.
  install_program(programs_.path() / "Apps");
  ::setenv("MORVEK_PACKAGE_FAMILY", "Dalmino.Morvek_8wekyb3d8bbwe", 1);
  EXPECT_EQ(record("default_app_status"), std::string(R"({"supported":true,"dev":false,"registered":false,"defaults":[],"total":14,"machine":false,"tienda":false})"));
}

TEST_F(RegistrationCommands, DefaultAppRegisterOpensTheSettingsPage) {
  // Outside a package, default_app_register first writes the 34 per-user declaration values and
  // then opens the per-user settings page.
  EXPECT_EQ(record("default_app_register"), "null");
  EXPECT_EQ(values(RegRoot::CurrentUser).size(), 34u);
  // After a machine-wide declaration, the next register opens the machine page instead (log[1]).
  ASSERT_TRUE(register_default_app(desktop(true), false));
  doubles_.opener.fail_with("No se pudo abrir ms-settings: no hay manejador");
  auto failed = call("default_app_register");
  ASSERT_FALSE(failed);
  // An opener failure comes back as E_CONFIG, a \x01 byte, then the opener's own text.
  EXPECT_EQ(failed.error(), "E_CONFIG\x01No se pudo abrir ms-settings: no hay manejador");
  const auto log = doubles_.opener.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "ms-settings:defaultapps?registeredAppUser=Morvek");
  EXPECT_EQ(log[1].target, "ms-settings:defaultapps?registeredAppMachine=Morvek");
  // The per-user count is still 34 after the second register.
  EXPECT_EQ(values(RegRoot::CurrentUser).size(), 34u);
}

TEST_F(RegistrationCommands, PowerShellOutputAndFailures) {
  const Desktop d = desktop();
  ::setenv("FAKE_PS_COUNT_ERR", "ADVERTENCIA: algo  \n", 1);
  // On success stdout and stderr come back together, with stderr unchanged. The count is 0, so
  // modern_menu_installed answers false.
  EXPECT_EQ(run_powershell(d, kCountScript), "0\r\nADVERTENCIA: algo  \n");
  EXPECT_FALSE(modern_menu_installed(d));
  ::setenv("FAKE_PS_COUNT_EXIT", "3", 1);
  // On a nonzero exit, the error text is stderr with its trailing blanks and newline trimmed.
  auto failed = run_powershell(d, kCountScript);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "ADVERTENCIA: algo");
  ::unsetenv("FAKE_PS_COUNT_EXIT");
  ::unsetenv("FAKE_PS_COUNT_ERR");
  ::setenv("FAKE_PS_FLOOD", std::to_string(2u << 20).c_str(), 1);
  // The flood setting is 2u << 20 = 2,097,152. The answer must be (4u << 20) + 3 = 4,194,307
  // bytes, which is the flood output plus the three bytes of 0\r\n, so large output is read to the
  // end.
  auto flooded = run_powershell(d, kCountScript);
  ASSERT_TRUE(flooded);
  EXPECT_EQ(flooded->size(), (4u << 20) + 3);
  ::unsetenv("FAKE_PS_FLOOD");
  // A script the fake does not know.
  auto unknown = run_powershell(d, "Get-Date");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "fake powershell: unknown script");
  // A PowerShell path that does not exist fails with the system's launch error, and
  // modern_menu_installed then answers false instead of failing.
  Desktop missing = d;
  missing.powershell = "/nonexistent/powershell";
  auto absent = run_powershell(missing, kCountScript);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(modern_menu_installed(missing));
  // Without Morvek.msix the install fails before any PowerShell run, with a message naming the
  // build script.
  ASSERT_TRUE(install_modern_menu(d).error().text == "Falta Morvek.msix (ejecuta tools\\build-msix.ps1)");
}

}  // namespace
}  // namespace morvek::app

namespace morvek::app {
namespace {

// The maintenance verbs as the elevated instance runs them: a process of their own.
TEST_F(RegistrationCommands, MaintenanceVerbsAsProcesses) {
  // Runs the copied program as a separate process. A launch failure still yields a result with
  // exit code -1 and empty texts, so the checks below fail instead of crashing.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), program_.string());
    auto ran = platform::run_process(args);
    EXPECT_TRUE(ran);
    return ran.value_or(platform::ProcessOutput{-1, "", ""});
  };
  const std::string denied = "Access is denied. (os error 5)\n";
  // Without MORVEK_ELEVATED, the three machine-wide verbs are refused with exit code 1 and the
  // access-denied text; the extra argument does not change that.
  for (const char* verb : {"--register", "--unregister-menu-machine", "--unregister-default-machine"}) {
    auto refused = run({verb, "/ignored"});
    EXPECT_EQ(refused.exit_code, 1) << verb;
    EXPECT_EQ(refused.err, denied) << verb;
  }
  // The refusals leave the machine hive with no values, or the registry folder untouched.
  EXPECT_TRUE(std::filesystem::is_empty(registry_dir_.path()) ||
              values(RegRoot::LocalMachine).empty());

  ::setenv("MORVEK_ELEVATED", "1", 1);
  auto registered = run({"--register"});
  EXPECT_EQ(registered.exit_code, 0) << registered.err;
  // --register writes the 192 menu and 34 declaration values machine-wide. Each removal verb then
  // takes away just its own part: 226, then 34, then 0.
  EXPECT_EQ(values(RegRoot::LocalMachine).size(), 192u + 34u);
  auto menu_gone = run({"--unregister-menu-machine"});
  EXPECT_EQ(menu_gone.exit_code, 0) << menu_gone.err;
  EXPECT_EQ(values(RegRoot::LocalMachine).size(), 34u);
  auto declaration_gone = run({"--unregister-default-machine"});
  EXPECT_EQ(declaration_gone.exit_code, 0) << declaration_gone.err;
  EXPECT_EQ(values(RegRoot::LocalMachine).size(), 0u);
  ::unsetenv("MORVEK_ELEVATED");

  // "--unregister" goes through every step and ends with the last failure: the machine's
  // steps are refused (5), the damaged per-user hive fails after them (1009).
  ASSERT_TRUE(register_classic_menu(desktop(), true));
  // Appending to the per-user hive damages it, so the per-user step of --unregister fails after
  // the refused machine steps.
  std::ofstream(registry_dir_.path() / "HKCU.hive", std::ios::app) << "dañado";
  auto unregistered = run({"--unregister"});
  EXPECT_EQ(unregistered.exit_code, 1);
  EXPECT_EQ(unregistered.err, "The configuration registry database is corrupt. (os error 1009)\n");
  std::filesystem::remove(registry_dir_.path() / "HKCU.hive");
  // With the damaged hive gone, the machine refusal is the last failure left.
  auto only_machine_refused = run({"--unregister"});
  EXPECT_EQ(only_machine_refused.exit_code, 1);
  EXPECT_EQ(only_machine_refused.err, denied);

  ::unsetenv("MORVEK_PLATFORM_DIR");
  // Without a registry the verb fails at once, with kNoDesktopRegistry and a newline on stderr.
  auto without_registry = run({"--unregister"});
  EXPECT_EQ(without_registry.exit_code, 1);
  EXPECT_EQ(without_registry.err, std::string(kNoDesktopRegistry) + "\n");
}

}  // namespace
}  // namespace morvek::app
