// The maintenance verbs of the command line ("--register", "--unregister",
// "--unregister-menu-machine", "--unregister-default-machine"), recognised before
// anything else at start-up.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace morvek::app {

// When the first argument (after the program path) is a maintenance verb, carries it out
// and returns the process's exit code; otherwise none. Failures are written to standard
// error with a newline and end with 1.
std::optional<int> run_maintenance_verb(std::span<const std::string> args);

}  // namespace morvek::app
