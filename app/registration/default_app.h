// This program's declaration as a handler of the archive extensions: a ProgID with icon
// and open command, an "open with" entry per extension and a registered application with
// its capabilities. It never takes an extension over; the user picks it in the settings.
#pragma once

#include <string>
#include <vector>

#include "app/registration/desktop.h"

namespace morvek::app {

inline constexpr std::string_view kProgId = "Morvek.Archivo";

struct DefaultAppState {
  std::vector<std::string> defaults;  // extensions the user chose this program for, in order
  int total = 14;
  bool registered = false;  // declared per user or machine-wide
  bool machine = false;     // declared machine-wide
};

// Writes the declaration under the per-user or the machine's root and notifies the
// desktop. The first failure is returned; what was written before it stays.
ShellResult<> register_default_app(const Desktop& desktop, bool per_user);

// Removes the declaration; what is missing is skipped, other programs' "open with" values
// stay. Notifies the desktop. The first real failure is returned.
ShellResult<> unregister_default_app(const Desktop& desktop, bool per_user);

// Never fails: what cannot be read is absent.
DefaultAppState default_app_state(const Desktop& desktop);

}  // namespace morvek::app
