// What the desktop registration reaches, and the small registry operations all of it
// shares: the classes key of a root, strings written and read, the archive extensions,
// the running program's path and the user's language.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace morvek::app {

// The 14 archive extensions, always in this order.
inline constexpr std::array<std::string_view, 14> kArchiveExtensions = {
    ".zip", ".7z",  ".rar", ".tar",  ".gz",  ".xz",  ".bz2",
    ".zst", ".tgz", ".txz", ".tbz2", ".tbz", ".tzst", ".001"};

// A registration failure: a Windows error code with the system's text for it, or (code
// 0) a text of this program's own.
struct ShellError {
  uint32_t code = 0;
  std::string text;

  static ShellError from(platform::RegError error);
  static ShellError message(std::string text) { return ShellError{0, std::move(text)}; }
  // 2, 3, 15, 53 and 67: what removals skip.
  bool not_found() const;
};

template <typename T = void>
using ShellResult = std::expected<T, ShellError>;

// The desktop as registration sees it. A value; copies share nothing but the store's
// folder.
struct Desktop {
  platform::RegistryStore registry;
  // The running program's file; none when it cannot be told.
  std::optional<std::filesystem::path> program;
  // The user's language is Spanish: texts written into the registry follow it.
  bool spanish = false;
  // The program started as Windows PowerShell.
  std::string powershell = "powershell";
  // The package family the process runs under, when it runs from an installed package.
  std::optional<std::string> package_family;

  // None when there is no registry here (MORVEK_PLATFORM_DIR unset): the desktop then has
  // no file manager menu and no default apps to register with.
  static std::optional<Desktop> from_environment();
};

// The one answer of every registration request when there is no registry.
inline constexpr std::string_view kNoDesktopRegistry =
    "Este escritorio no tiene el menú contextual ni las aplicaciones predeterminadas que "
    "Morvek registra en Windows: aquí no hay nada que registrar.";

// The running program's path (/proc/self/exe) unless a test replaced it.
std::optional<std::filesystem::path> running_program();
// Replaces what running_program() answers (none: the real path again). For tests and the
// test host, before any registration runs.
void set_running_program_for_testing(std::optional<std::filesystem::path> program);

// Spanish when LC_ALL, else LC_MESSAGES, else LANG (the first one set and not empty)
// starts with "es".
bool user_language_is_spanish();

// Tells the desktop that file associations changed. No file manager here listens; the
// calls are counted so tests can see them.
void notify_association_changed();
uint64_t association_change_notifications();

// The program's path as text, undecodable bytes as U+FFFD.
std::string program_text(const std::filesystem::path& program);
// The program's path as it goes into a registry command: refused (with a Spanish text)
// when there is none or it holds a double quote, which a quoted command cannot carry.
ShellResult<std::string> program_for_commands(const Desktop& desktop);

// "Software\Classes" of the chosen root, opened for writing; created when missing.
ShellResult<platform::RegKey> open_classes_key(const Desktop& desktop, bool per_user);
ShellResult<platform::RegKey> reg_open_key(const Desktop& desktop, const platform::RegKey& parent,
                                           std::string_view sub_key, platform::RegAccess access);
ShellResult<platform::RegKey> reg_create_key(const Desktop& desktop,
                                             const platform::RegKey& parent,
                                             std::string_view sub_key);
ShellResult<> reg_set_string(const Desktop& desktop, const platform::RegKey& key,
                             std::string_view name, std::string_view text);
// A string value as text: read into 2048 bytes, then as much as the store says it needs;
// only the string types (else 222); UTF-16 with bad units as U+FFFD, trailing NULs
// removed, a MULTI_SZ's inner NULs as line feeds.
ShellResult<std::string> reg_read_string(const Desktop& desktop, const platform::RegKey& key,
                                         std::string_view name);

// `text` without the ASCII white space around it.
std::string_view trim_blanks(std::string_view text);
// An unsigned 32-bit decimal number, an optional leading '+', nothing else.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace morvek::app
