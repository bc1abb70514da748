/*
 * Writes, removes and reads the cascading file-manager menu in the registry through the desktop's
 * registry. register_classic_menu checks the program path, opens the chosen classes key, clears
 * the older verb, then writes one verb per target through write_menu_verb: "Directory", each
 * archive extension under SystemFileAssociations, and "*" last. The command key of the last item
 * under "*" is the probe classic_menu_state opens, which is why that target comes last. Removal
 * deletes whole verb trees and counts missing keys as done.
 */
#include "app/registration/classic_menu.h"

#include <array>
#include <span>
#include <vector>

#include "shellext/menu_table.h"

namespace morvek::app {
namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegRoot;

// The items' key names, in menu order, beside the menu table's leaves.
constexpr std::array<std::string_view, 3> kCompressItemKeys = {"01zip", "027z", "03opciones"};
constexpr std::array<std::string_view, 3> kExtractItemKeys = {"01aqui", "02carpeta", "03abrir"};

// Relative to a classes root: the command key of the third compress item on "*", the last key
// register_classic_menu writes.
constexpr std::string_view kProbeKey = "*\\shell\\Morvek\\shell\\03opciones\\command";

// The quoted program path with icon index 0: "p.exe" gives "\"p.exe\",0".
std::string quoted_icon(const std::string& exe) { return "\"" + exe + "\",0"; }

ShellResult<> write_menu_verb(const Desktop& desktop, const RegKey& classes,
                              std::string_view target, const shellext::MenuEntry& menu,
                              std::span<const std::string_view, 3> item_keys) {
  // Read again for each target; an unusable path stops before any key is made for it.
  auto exe = program_for_commands(desktop);
  if (!exe) return std::unexpected(exe.error());
  const std::string icon = quoted_icon(*exe);
  auto verb = reg_create_key(desktop, classes, std::string(target) + "\\shell\\" +
                                                   std::string(kMenuVerb));
  if (!verb) return std::unexpected(verb.error());
  // An empty SubCommands value makes the verb a cascading menu whose items come from its "shell"
  // subkey.
  for (auto [name, text] : {std::pair<std::string_view, std::string_view>{
                                "MUIVerb", desktop.spanish ? menu.title_es : menu.title_en},
                            {"Icon", icon},
                            {"SubCommands", ""}}) {
    if (auto written = reg_set_string(desktop, *verb, name, text); !written) return written;
  }
  for (size_t i = 0; i < item_keys.size(); ++i) {
    // The entry needs at least as many children as there are item keys (three).
    const shellext::MenuEntry& item = menu.children[i];
    auto item_key = reg_create_key(desktop, *verb, "shell\\" + std::string(item_keys[i]));
    if (!item_key) return std::unexpected(item_key.error());
    if (auto w = reg_set_string(desktop, *item_key, "MUIVerb",
                                desktop.spanish ? item.title_es : item.title_en);
        !w) {
      return w;
    }
    if (auto w = reg_set_string(desktop, *item_key, "Icon", icon); !w) return w;
    // The command key comes with its value in one change: the last one of "*" is the
    // probe that says the menu is registered.
    const std::string line = "\"" + *exe + "\" " + std::string(item.arg) + " \"%1\"";
    auto command = desktop.registry.set_key_value(*item_key, "command", "",
                                                  platform::reg_string(line));
    if (!command) return std::unexpected(ShellError::from(command.error()));
  }
  return {};
}

}  // namespace

ShellResult<> register_classic_menu(const Desktop& desktop, bool per_user) {
  // A path the commands cannot carry is refused before anything is written.
  if (auto exe = program_for_commands(desktop); !exe) return std::unexpected(exe.error());
  auto classes = open_classes_key(desktop, per_user);
  if (!classes) return std::unexpected(classes.error());
  // A failure to remove the older verb stops registration before any new key is written.
  if (auto removed = remove_menu_verb(desktop, *classes, kOldMenuVerb); !removed) return removed;

  // Roots 0 and 1 of the menu table serve as the compress and extract menus.
  const shellext::MenuEntry& compress = shellext::kMenuRoots[0];
  const shellext::MenuEntry& extract = shellext::kMenuRoots[1];
  if (auto w = write_menu_verb(desktop, *classes, "Directory", compress, kCompressItemKeys); !w) {
    return w;
  }
  for (std::string_view ext : kArchiveExtensions) {
    if (auto w = write_menu_verb(desktop, *classes,
                                 "SystemFileAssociations\\" + std::string(ext), extract,
                                 kExtractItemKeys);
        !w) {
      return w;
    }
  }
  // Written last, so the probe exists only once every other target succeeded.
  if (auto w = write_menu_verb(desktop, *classes, "*", compress, kCompressItemKeys); !w) return w;
  // Reached only on full success; every failure returned above.
  notify_association_changed();
  return {};
}

ShellResult<> remove_menu_verb(const Desktop& desktop, const RegKey& classes,
                               std::string_view verb) {
  // The same targets register_classic_menu writes to.
  std::vector<std::string> targets = {"*", "Directory"};
  for (std::string_view ext : kArchiveExtensions) {
    targets.push_back("SystemFileAssociations\\" + std::string(ext));
  }
  for (const std::string& target : targets) {
    auto deleted = desktop.registry.delete_tree(classes, target + "\\shell\\" + std::string(verb));
    if (!deleted) {
      ShellError error = ShellError::from(deleted.error());
      // A missing tree counts as removed, so removing twice, or removing a verb never written,
      // succeeds.
      if (!error.not_found()) return std::unexpected(std::move(error));
    }
  }
  return {};
}

ShellResult<> remove_classic_menus(const Desktop& desktop, bool per_user) {
  auto classes = open_classes_key(desktop, per_user);
  if (!classes) return std::unexpected(classes.error());
  // The older verb is tried only when the current one was removed without error.
  if (auto removed = remove_menu_verb(desktop, *classes, kMenuVerb); !removed) return removed;
  if (auto removed = remove_menu_verb(desktop, *classes, kOldMenuVerb); !removed) return removed;
  notify_association_changed();
  return {};
}

ClassicMenuState classic_menu_state(const Desktop& desktop) {
  ClassicMenuState state;
  // Machine-wide presence is read straight from the machine's Software\Classes.
  state.machine = desktop.registry
                      .open_key(RegKey::predefined(RegRoot::LocalMachine),
                                "Software\\Classes\\" + std::string(kProbeKey), RegAccess::Read)
                      .has_value();
  auto probe =
      desktop.registry.open_key(RegKey::predefined(RegRoot::ClassesRoot), kProbeKey, RegAccess::Read);
  // Without the probe in the merged view the menu counts as absent everywhere, machine-wide
  // included.
  if (!probe) {
    state.machine = false;
    return state;
  }
  state.registered = true;
  // The probe key's default value is the command line; an unreadable one reads as empty and leaves
  // exe unset.
  const std::string command = reg_read_string(desktop, *probe, "").value_or("");
  const size_t first = command.find('"');
  if (first != std::string::npos) {
    const size_t second = command.find('"', first + 1);
    // exe is the text between the first two quotes: "p.exe" --x "%1" gives p.exe; with no closing
    // quote it runs to the end.
    state.exe = command.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                      : second - first - 1);
  }
  return state;
}

}  // namespace morvek::app
