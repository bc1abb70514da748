/*
 * Implements the registration commands the interface calls and the maintenance verbs the program
 * answers on its command line. Each command builds a Desktop from the environment. Without one it
 * answers the no-registry text or, for status, a record with supported false. Per-user changes run
 * in this process. Machine-wide ones are done by an elevated second instance started with one of
 * the flags below, and run_maintenance dispatches them there. A packaged install skips classic
 * registration and reports a fixed status.
 */
#include "app/registration/registration_commands.h"

#include "app/registration/classic_menu.h"
#include "app/registration/default_app.h"
#include "app/registration/modern_menu.h"

namespace morvek::app {
namespace {

// These texts are both what run_elevated passes and what is_maintenance_verb accepts, so both
// sides depend on the same constants.
constexpr std::string_view kRegisterFlag = "--register";
constexpr std::string_view kUnregisterFlag = "--unregister";
constexpr std::string_view kUnregisterMenuMachineFlag = "--unregister-menu-machine";
constexpr std::string_view kUnregisterDefaultMachineFlag = "--unregister-default-machine";

// A failure becomes its text alone, and its code is dropped. Success is JSON null.
CommandOutcome outcome(const ShellResult<>& result) {
  if (!result) return std::unexpected(result.error().text);
  return Json(nullptr);
}

CommandOutcome no_desktop() { return std::unexpected(std::string(kNoDesktopRegistry)); }

std::string current_program_text(const Desktop& desktop) {
  return desktop.program ? program_text(*desktop.program) : std::string();
}

bool is_packaged(const Desktop& desktop) { return package_family_name(desktop).has_value(); }

// All nine values are positional, so callers must keep this order. "dev" is always false.
Json menu_status(bool registered, Json exe, std::string current, bool supported, bool win11,
                 bool modern_available, bool modern, bool machine, bool tienda) {
  Json record = Json::object();
  record["registered"] = registered;
  record["exe"] = std::move(exe);
  record["current_exe"] = std::move(current);
  record["supported"] = supported;
  record["win11"] = win11;
  record["modern_available"] = modern_available;
  record["modern"] = modern;
  record["machine"] = machine;
  record["dev"] = false;
  record["tienda"] = tienda;
  return record;
}

Json default_status(bool supported, bool registered, const std::vector<std::string>& defaults,
                    int total, bool machine, bool tienda) {
  Json record = Json::object();
  record["supported"] = supported;
  record["dev"] = false;
  record["registered"] = registered;
  record["defaults"] = defaults;
  record["total"] = total;
  record["machine"] = machine;
  record["tienda"] = tienda;
  return record;
}

}  // namespace

Json menu_status_without_result() {
  return menu_status(false, nullptr, "", false, false, false, false, false, false);
}

Json default_app_status_without_result() { return default_status(true, false, {}, 0, false, false); }

CommandOutcome context_menu_status(CommandContext&, const CommandArgs&) {
  auto desktop = Desktop::from_environment();
  if (!desktop) {
    // Even without a registry, the program's path is reported when it can be read.
    auto program = running_program();
    return menu_status(false, nullptr, program ? program_text(*program) : "", false, false,
                       false, false, false, false);
  }
  const std::string current = current_program_text(*desktop);
  if (is_packaged(*desktop)) {
    // A packaged install reports every flag true without reading the registry or running
    // PowerShell.
    return menu_status(true, nullptr, current, true, true, true, true, true, true);
  }
  const ClassicMenuState classic = classic_menu_state(*desktop);
  const bool win11 = is_windows11(*desktop);
  const bool package_file = menu_package_file(*desktop).has_value();
  // Short-circuits, so PowerShell is started only on Windows 11 with the package file present.
  const bool modern = win11 && package_file && modern_menu_installed(*desktop);
  return menu_status(classic.registered, classic.exe ? Json(*classic.exe) : Json(nullptr),
                     current, true, win11, package_file, modern, classic.machine, false);
}

CommandOutcome context_menu_register(CommandContext&, const CommandArgs& args) {
  auto desktop = Desktop::from_environment();
  if (!desktop) return no_desktop();
  if (is_packaged(*desktop)) return Json(nullptr);
  if (args.optional_bool("elevated").value_or(false)) {
    // The second instance gets --register, which runs register_all(true): the machine-wide menu
    // and default app, removal of the per-user copies, then the modern menu.
    return outcome(run_elevated(*desktop, kRegisterFlag));
  }
  // The per-user classic menu comes first. Its failure returns before the modern menu is tried.
  if (auto registered = register_classic_menu(*desktop, true); !registered) {
    return outcome(registered);
  }
  if (is_windows11(*desktop) && menu_package_file(*desktop)) {
    return outcome(install_modern_menu(*desktop));
  }
  return Json(nullptr);
}

CommandOutcome context_menu_unregister(CommandContext&, const CommandArgs&) {
  auto desktop = Desktop::from_environment();
  if (!desktop) return no_desktop();
  if (is_packaged(*desktop)) return Json(nullptr);
  // The per-user result is held. The result of removing the modern packages is ignored.
  ShellResult<> held = remove_classic_menus(*desktop, true);
  if (is_windows11(*desktop)) (void)remove_menu_packages(*desktop);
  if (classic_menu_state(*desktop).machine) {
    // Machine-wide entries are removed only by the elevated instance. Its failure replaces the
    // per-user result, so the later failure is the one reported.
    if (auto elevated = run_elevated(*desktop, kUnregisterMenuMachineFlag); !elevated) {
      held = elevated;
    }
  }
  return outcome(held);
}

CommandOutcome default_app_status(CommandContext&, const CommandArgs&) {
  auto desktop = Desktop::from_environment();
  // With no registry, the status is supported false with a total of 14. A packaged install reports
  // registered true with a total of 0.
  if (!desktop) return default_status(false, false, {}, 14, false, false);
  if (is_packaged(*desktop)) return default_status(true, true, {}, 0, false, true);
  const DefaultAppState state = default_app_state(*desktop);
  return default_status(true, state.registered, state.defaults, state.total, state.machine,
                        false);
}

CommandOutcome default_app_register(CommandContext& context, const CommandArgs&) {
  auto desktop = Desktop::from_environment();
  if (!desktop) return no_desktop();
  // A packaged program declares itself through its package, so only an unpacked one writes the
  // per-user declaration here.
  if (!is_packaged(*desktop)) {
    if (auto registered = register_default_app(*desktop, true); !registered) {
      return outcome(registered);
    }
  }
  std::string address;
  // A packaged program's settings page is chosen by an identity built from the family and
  // "!Morvek". Otherwise the page is chosen by the registered app name, in the machine or user
  // scope depending on whether a machine-wide declaration reads back.
  if (auto family = package_family_name(*desktop)) {
    address = "ms-settings:defaultapps?registeredAUMID=" + *family + "!Morvek";
  } else {
    address = std::string("ms-settings:defaultapps?") +
              (default_app_state(*desktop).machine ? "registeredAppMachine" : "registeredAppUser") +
              "=Morvek";
  }
  if (auto opened = context.opener.open_url(address); !opened) {
    // The opener's text is returned behind the "E_CONFIG\x01" prefix, even though the declaration
    // was already written.
    return std::unexpected("E_CONFIG\x01" + opened.error());
  }
  return Json(nullptr);
}

CommandOutcome default_app_unregister(CommandContext&, const CommandArgs&) {
  auto desktop = Desktop::from_environment();
  if (!desktop) return no_desktop();
  ShellResult<> held = unregister_default_app(*desktop, true);
  // Same order as the menu removal: per-user first, then the elevated instance only when a
  // machine-wide declaration reads back.
  if (default_app_state(*desktop).machine) {
    if (auto elevated = run_elevated(*desktop, kUnregisterDefaultMachineFlag); !elevated) {
      held = elevated;
    }
  }
  return outcome(held);
}

ShellResult<> register_all(const Desktop& desktop, bool register_everything) {
  if (register_everything) {
    // The machine-wide writes come first, and each failure stops the rest. Only after both succeed
    // are the per-user copies removed, with their failures ignored.
    if (auto menu = register_classic_menu(desktop, false); !menu) return menu;
    if (auto declared = register_default_app(desktop, false); !declared) return declared;
    (void)remove_classic_menus(desktop, true);
    (void)unregister_default_app(desktop, true);
    if (!is_windows11(desktop) || !menu_package_file(desktop)) return {};
    return install_modern_menu(desktop);
  }
  // Unregistering runs every step whatever happens. The last failure is kept, so if the first and
  // third steps fail, the third one's error is returned. A default ShellResult<> is success.
  ShellResult<> last;
  auto keep_failure = [&last](ShellResult<> step) {
    if (!step) last = std::move(step);
  };
  keep_failure(remove_classic_menus(desktop, false));
  keep_failure(unregister_default_app(desktop, false));
  keep_failure(remove_classic_menus(desktop, true));
  keep_failure(unregister_default_app(desktop, true));
  // The modern package removal's result is ignored, and the notification is sent even when a step
  // failed.
  if (is_windows11(desktop)) (void)remove_menu_packages(desktop);
  notify_association_changed();
  return last;
}

bool is_maintenance_verb(std::string_view argument) {
  return argument == kRegisterFlag || argument == kUnregisterFlag ||
         argument == kUnregisterMenuMachineFlag || argument == kUnregisterDefaultMachineFlag;
}

std::optional<ShellResult<>> run_maintenance(std::string_view verb,
                                             const std::optional<Desktop>& desktop) {
  // Other arguments answer none, so the caller goes on with a normal start. A maintenance verb
  // with no registry answers the no-registry error.
  if (!is_maintenance_verb(verb)) return std::nullopt;
  if (!desktop) return std::unexpected(ShellError::message(std::string(kNoDesktopRegistry)));
  if (verb == kRegisterFlag) return register_all(*desktop, true);
  if (verb == kUnregisterFlag) return register_all(*desktop, false);
  if (verb == kUnregisterMenuMachineFlag) return remove_classic_menus(*desktop, false);
  // Only --unregister-default-machine is left here. It notifies the desktop only when the removal
  // succeeded.
  auto removed = unregister_default_app(*desktop, false);
  if (removed) notify_association_changed();
  return removed;
}

}  // namespace morvek::app
