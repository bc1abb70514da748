// The page's six commands for the file manager integration (menu and default-app status,
// register, unregister) and the maintenance verbs the elevated instance runs. Without a
// registry the status records say `supported: false` and everything else fails with one
// Spanish sentence.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/dispatcher.h"
#include "app/registration/desktop.h"

namespace morvek::app {

CommandOutcome context_menu_status(CommandContext& context, const CommandArgs& args);
CommandOutcome context_menu_register(CommandContext& context, const CommandArgs& args);
CommandOutcome context_menu_unregister(CommandContext& context, const CommandArgs& args);
CommandOutcome default_app_status(CommandContext& context, const CommandArgs& args);
// Opens the system's default-apps settings through the context's opener.
CommandOutcome default_app_register(CommandContext& context, const CommandArgs& args);
CommandOutcome default_app_unregister(CommandContext& context, const CommandArgs& args);

// What the status commands answer when their worker delivers no result.
Json menu_status_without_result();
Json default_app_status_without_result();

// The elevated instance's work: register everything machine-wide (and drop the per-user
// copies), or remove every registration.
ShellResult<> register_all(const Desktop& desktop, bool register_everything);

// One of "--register", "--unregister", "--unregister-menu-machine" and
// "--unregister-default-machine", compared whole and case-sensitively.
bool is_maintenance_verb(std::string_view argument);

// When `verb` is one of the four maintenance verbs, carries it out on `desktop` (none: no
// registry here) and answers its result; otherwise none.
std::optional<ShellResult<>> run_maintenance(std::string_view verb,
                                             const std::optional<Desktop>& desktop);

}  // namespace morvek::app
