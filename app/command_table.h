// The commands the page may call: every name, how it runs, the arguments it reads and its
// body. The one list of that contract.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace morvek::app {

// The 21 commands, in a fixed order. Bodies of commands this program does not build yet
// are empty: calling one answers E_INTERNO with a note saying so.
std::span<const CommandSpec> command_table();

}  // namespace morvek::app
