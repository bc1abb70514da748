/*
 * Registers the program as an archive handler: a ProgID with icon and open command under the
 * classes key, the ProgID in each extension's OpenWithProgids, and a Capabilities record listed
 * under RegisteredApplications of the chosen root. Unregistration deletes the same keys and values
 * and counts missing ones as done. default_app_state reports whether the program is registered and
 * for which extensions the user chose it. Each writer stops at the first failure, keeping earlier
 * writes, and notifies the desktop only after every step.
 */
#include "app/registration/default_app.h"

namespace morvek::app {
namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegRoot;

// Relative to the root; RegisteredApplications stores this path as the value under the
// application's name.
constexpr std::string_view kCapabilities = "Software\\Morvek\\Capabilities";
constexpr std::string_view kRegisteredApplications = "Software\\RegisteredApplications";
constexpr std::string_view kApplicationName = "Morvek";

// Per-user writes go under the current user, machine ones under the local machine.
RegKey root_of(bool per_user) {
  return RegKey::predefined(per_user ? RegRoot::CurrentUser : RegRoot::LocalMachine);
}

// Runs `step`; a not-found failure counts as done.
ShellResult<> skipping_not_found(ShellResult<> step) {
  // Success, and any other failure, pass through unchanged.
  if (!step && step.error().not_found()) return {};
  return step;
}

ShellResult<> delete_tree(const Desktop& desktop, const RegKey& key, std::string_view sub_key) {
  auto deleted = desktop.registry.delete_tree(key, sub_key);
  if (!deleted) return skipping_not_found(std::unexpected(ShellError::from(deleted.error())));
  return {};
}

ShellResult<> delete_value(const Desktop& desktop, const RegKey& key, std::string_view name) {
  auto deleted = desktop.registry.delete_value(key, name);
  if (!deleted) return skipping_not_found(std::unexpected(ShellError::from(deleted.error())));
  return {};
}

bool has_registered_application(const Desktop& desktop, RegRoot root) {
  auto key = desktop.registry.open_key(RegKey::predefined(root), kRegisteredApplications,
                                       RegAccess::Read);
  return key && reg_read_string(desktop, *key, kApplicationName).has_value();
}

}  // namespace

ShellResult<> register_default_app(const Desktop& desktop, bool per_user) {
  // Checked first, so a path the commands cannot carry writes nothing.
  auto exe = program_for_commands(desktop);
  if (!exe) return std::unexpected(exe.error());
  auto classes = open_classes_key(desktop, per_user);
  if (!classes) return std::unexpected(classes.error());

  // Lets a failed key creation feed straight into a write: its error is returned instead of
  // writing.
  auto set = [&](const ShellResult<RegKey>& key, std::string_view name,
                 std::string_view text) -> ShellResult<> {
    if (!key) return std::unexpected(key.error());
    return reg_set_string(desktop, *key, name, text);
  };
  // prog_id is dereferenced below only after set() has returned early on its failure.
  auto prog_id = reg_create_key(desktop, *classes, kProgId);
  if (auto w = set(prog_id, "", desktop.spanish ? "Archivo comprimido" : "Archive"); !w) return w;
  if (auto w = set(reg_create_key(desktop, *prog_id, "DefaultIcon"), "", "\"" + *exe + "\",0"); !w) {
    return w;
  }
  // Open command: the quoted program, --open and the quoted selected path.
  if (auto w = set(reg_create_key(desktop, *prog_id, "shell\\open\\command"), "",
                   "\"" + *exe + "\" --open \"%1\"");
      !w) {
    return w;
  }
  for (std::string_view ext : kArchiveExtensions) {
    // The ProgID is added as an empty-valued name, which lists the program among the extension's
    // Open-with choices.
    if (auto w = set(reg_create_key(desktop, *classes, std::string(ext) + "\\OpenWithProgids"),
                     kProgId, "");
        !w) {
      return w;
    }
  }
  const RegKey root = root_of(per_user);
  auto capabilities = reg_create_key(desktop, root, kCapabilities);
  if (auto w = set(capabilities, "ApplicationName", kApplicationName); !w) return w;
  if (auto w = set(capabilities, "ApplicationDescription",
                   desktop.spanish
                       ? "Zelvar de archivos: crea zip, 7z y tar, y abre también rar y zst."
                       : "File compressor: creates zip, 7z and tar, and also opens rar and zst.");
      !w) {
    return w;
  }
  // If this creation failed, the first set() in the loop returns its error.
  auto associations = reg_create_key(desktop, *capabilities, "FileAssociations");
  for (std::string_view ext : kArchiveExtensions) {
    if (auto w = set(associations, ext, kProgId); !w) return w;
  }
  // Listed last, after the Capabilities record is complete.
  if (auto w = set(reg_create_key(desktop, root, kRegisteredApplications), kApplicationName,
                   kCapabilities);
      !w) {
    return w;
  }
  notify_association_changed();
  return {};
}

ShellResult<> unregister_default_app(const Desktop& desktop, bool per_user) {
  auto classes = open_classes_key(desktop, per_user);
  if (!classes) return std::unexpected(classes.error());
  // The ProgID tree goes first; a missing one is fine.
  if (auto d = delete_tree(desktop, *classes, kProgId); !d) return d;
  for (std::string_view ext : kArchiveExtensions) {
    auto open_with = desktop.registry.open_key(
        *classes, std::string(ext) + "\\OpenWithProgids", RegAccess::AllAccess);
    // An extension whose OpenWithProgids key cannot be opened is skipped.
    if (!open_with) continue;
    if (auto d = delete_value(desktop, *open_with, kProgId); !d) return d;
  }
  const RegKey root = root_of(per_user);
  // Deletes the whole Software\Morvek tree, Capabilities included.
  if (auto d = delete_tree(desktop, root, "Software\\Morvek"); !d) return d;
  if (auto applications =
          desktop.registry.open_key(root, kRegisteredApplications, RegAccess::AllAccess)) {
    if (auto d = delete_value(desktop, *applications, kApplicationName); !d) return d;
  }
  notify_association_changed();
  return {};
}

DefaultAppState default_app_state(const Desktop& desktop) {
  DefaultAppState state;
  // machine comes only from the machine's RegisteredApplications; registered also accepts the
  // current user's.
  state.machine = has_registered_application(desktop, RegRoot::LocalMachine);
  state.registered = state.machine || has_registered_application(desktop, RegRoot::CurrentUser);
  const bool prog_id_exists = desktop.registry
                                  .open_key(RegKey::predefined(RegRoot::ClassesRoot), kProgId,
                                            RegAccess::Read)
                                  .has_value();
  // When the ProgID is not visible in the merged view, no extension is reported as defaulting to
  // it.
  if (!prog_id_exists) return state;
  for (std::string_view ext : kArchiveExtensions) {
    // The user's choice for an extension sits under Explorer's FileExts; only a ProgId equal to
    // kProgId counts.
    auto choice = desktop.registry.open_key(
        RegKey::predefined(RegRoot::CurrentUser),
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\" + std::string(ext) +
            "\\UserChoice",
        RegAccess::Read);
    if (!choice) continue;
    auto prog_id = reg_read_string(desktop, *choice, "ProgId");
    if (prog_id && *prog_id == kProgId) state.defaults.emplace_back(ext);
  }
  return state;
}

}  // namespace morvek::app
