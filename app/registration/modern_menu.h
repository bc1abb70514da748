// Everything that goes through PowerShell or depends on the system's version and the
// install kind: the Windows 11 test, the package identity, running a script with its
// output captured, the menu package's install and removal, the installed count, and the
// elevated second instance for machine-wide changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/registration/desktop.h"

namespace morvek::app {

// The package that carries the new menu, and the name an older build used.
inline constexpr std::string_view kMenuPackage = "Dalmino.Morvek";
inline constexpr std::string_view kOldMenuPackage = "Dalmino.Zelvar";

// The machine's build number (HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion",
// "CurrentBuildNumber") is 22000 or more; anything unreadable answers false.
bool is_windows11(const Desktop& desktop);

// The package family when the program runs from an installed package: its path holds
// "/windowsapps/" (ASCII letters in any case) and the process has a package identity.
std::optional<std::string> package_family_name(const Desktop& desktop);

// `text` as a PowerShell single-quoted string: every single-quote character (U+0027 and
// U+2018 to U+201B) doubled, the whole between apostrophes. PowerShell expands nothing
// inside it.
std::string ps_quote(std::string_view text);

// Runs `script` with PowerShell ("-NoProfile -NonInteractive -ExecutionPolicy Bypass
// -Command <script>"), blocking until it ends. Its output is standard output then
// standard error (invalid UTF-8 as U+FFFD): answered whole on exit code 0, else as the
// error's text without the white space around it. A program that cannot start answers
// the system's text.
ShellResult<std::string> run_powershell(const Desktop& desktop, std::string_view script);

// Runs this program with `flag` through an elevation prompt and waits for it; an error
// when PowerShell, the prompt or the elevated instance fails.
ShellResult<> run_elevated(const Desktop& desktop, std::string_view flag);

// Installs the menu package (with its certificate when one ships beside it), removing
// older ones first; notifies the desktop on success.
ShellResult<> install_modern_menu(const Desktop& desktop);
// Removes this user's menu packages, old and current.
ShellResult<> remove_menu_packages(const Desktop& desktop);
// Whether the current menu package is installed; false on any failure.
bool modern_menu_installed(const Desktop& desktop);

// Where the menu package file ships, when it does.
std::optional<std::filesystem::path> menu_package_file(const Desktop& desktop);

}  // namespace morvek::app
