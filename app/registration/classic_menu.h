// The classic cascading menu of the file manager: a compress menu on every file and
// folder and an extract menu on the archive extensions, three items each, written under a
// root's "Software\Classes" and read back through the merged classes view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/registration/desktop.h"

namespace morvek::app {

// The verb this program writes, and the one an older build wrote (only ever removed).
inline constexpr std::string_view kMenuVerb = "Morvek";
inline constexpr std::string_view kOldMenuVerb = "Zelvar";

struct ClassicMenuState {
  bool registered = false;
  std::optional<std::string> exe;  // the program path in the registered command
  bool machine = false;
};

// Writes the whole menu under the per-user or the machine's classes: the older verb goes
// first, then "Directory", the 14 extensions and, last, "*", whose last item is the
// probe that classic_menu_state() reads: a registration cut short never reads as made.
// Notifies the desktop only when everything was written. The first failure is returned;
// what was written before it stays.
ShellResult<> register_classic_menu(const Desktop& desktop, bool per_user);

// Deletes `verb` with its items from "*", "Directory" and the 14 extensions' classes.
// Missing keys are skipped; the first other failure stops and is returned. Does not
// notify the desktop.
ShellResult<> remove_menu_verb(const Desktop& desktop, const platform::RegKey& classes,
                               std::string_view verb);

// `remove_menu_verb` of this verb and, when that succeeded, of the older one; the desktop
// is notified when both succeeded. The classes key's failure is returned too.
ShellResult<> remove_classic_menus(const Desktop& desktop, bool per_user);

// Whether the menu is visible in the merged classes view, which program its command
// starts, and whether it exists machine-wide. Never fails: what cannot be read is absent.
ClassicMenuState classic_menu_state(const Desktop& desktop);

}  // namespace morvek::app
