/*
 * Implements the shared registration helpers on top of the platform registry store. A Desktop is
 * built from the environment with the running program's path, the language and the PowerShell
 * program. The reg_* wrappers turn the store's errors into ShellError values that carry the
 * system's text. Strings are written through the store and read back by decoding little-endian
 * UTF-16 into UTF-8. Tests can replace the program path under a mutex, and association changes are
 * only counted in an atomic counter.
 */
#include "app/registration/desktop.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/path_text.h"

namespace morvek::app {
namespace {

using platform::RegAccess;
using platform::RegKey;

// Guards program_override, which a test may set while registration code reads it.
std::mutex program_mutex;
// An engaged outer optional means a test override is active. The setter below only ever stores an
// engaged inner path.
std::optional<std::optional<std::filesystem::path>> program_override;
std::atomic<uint64_t> association_notifications{0};

// An unset variable answers none. A set but empty one answers an empty string, which the callers
// check themselves.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ShellError ShellError::from(platform::RegError error) {
  return ShellError{error.code, platform::windows_error_text(error.code)};
}

bool ShellError::not_found() const {
  return code == 2 || code == 3 || code == 15 || code == 53 || code == 67;
}

std::optional<Desktop> Desktop::from_environment() {
  auto registry = platform::RegistryStore::from_environment();
  if (!registry) return std::nullopt;
  // The fields start from the brace list and are then filled in. An empty MORVEK_POWERSHELL keeps
  // "powershell".
  Desktop desktop{std::move(*registry), std::nullopt, false, "powershell", std::nullopt};
  desktop.program = running_program();
  desktop.spanish = user_language_is_spanish();
  if (auto program = environment("MORVEK_POWERSHELL"); program && !program->empty()) {
    desktop.powershell = *program;
  }
  desktop.package_family = environment("MORVEK_PACKAGE_FAMILY");
  return desktop;
}

std::optional<std::filesystem::path> running_program() {
  {
    std::lock_guard lock(program_mutex);
    // The override wins without touching the file system. The lock is released before read_symlink
    // runs.
    if (program_override) return *program_override;
  }
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Any failure to read the link answers none, so `program` stays empty and later commands refuse
  // with their own text.
  if (error) return std::nullopt;
  return program;
}

void set_running_program_for_testing(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(program_mutex);
  if (program) {
    program_override = std::move(program);
  } else {
    program_override.reset();
  }
}

bool user_language_is_spanish() {
  // Only the first non-empty variable decides: LC_ALL=en_US with LANG=es_ES answers false.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = environment(name);
    if (value && !value->empty()) return value->starts_with("es");
  }
  return false;
}

void notify_association_changed() { ++association_notifications; }

uint64_t association_change_notifications() { return association_notifications.load(); }

std::string program_text(const std::filesystem::path& program) {
  return platform::path_text(program);
}

ShellResult<std::string> program_for_commands(const Desktop& desktop) {
  if (!desktop.program) {
    return std::unexpected(ShellError::message("no se pudo determinar la ruta del programa"));
  }
  std::string text = program_text(*desktop.program);
  // A double quote inside the path would end the quoted program in a registry command early, so
  // the path is refused instead of being written.
  if (text.find('"') != std::string::npos) {
    return std::unexpected(ShellError::message(
        "La ruta del programa contiene comillas dobles, que un comando del registro no puede "
        "llevar: " + text));
  }
  return text;
}

ShellResult<RegKey> reg_open_key(const Desktop& desktop, const RegKey& parent,
                                 std::string_view sub_key, RegAccess access) {
  auto key = desktop.registry.open_key(parent, sub_key, access);
  if (!key) return std::unexpected(ShellError::from(key.error()));
  return *key;
}

ShellResult<RegKey> reg_create_key(const Desktop& desktop, const RegKey& parent,
                                   std::string_view sub_key) {
  auto key = desktop.registry.create_key(parent, sub_key);
  if (!key) return std::unexpected(ShellError::from(key.error()));
  return *key;
}

ShellResult<RegKey> open_classes_key(const Desktop& desktop, bool per_user) {
  const RegKey root = RegKey::predefined(per_user ? platform::RegRoot::CurrentUser
                                                  : platform::RegRoot::LocalMachine);
  auto key = reg_open_key(desktop, root, "Software\\Classes", RegAccess::AllAccess);
  // A key is created only when it is missing. Any other error, such as refused access, is returned
  // as it is.
  if (!key && key.error().not_found()) return reg_create_key(desktop, root, "Software\\Classes");
  return key;
}

ShellResult<> reg_set_string(const Desktop& desktop, const RegKey& key, std::string_view name,
                             std::string_view text) {
  auto written = desktop.registry.set_value(key, name, platform::reg_string(text));
  if (!written) return std::unexpected(ShellError::from(written.error()));
  return {};
}

ShellResult<std::string> reg_read_string(const Desktop& desktop, const RegKey& key,
                                         std::string_view name) {
  std::vector<uint8_t> buffer(2048);
  auto got = desktop.registry.query_value(key, name, buffer);
  // The store reports the size it needs with kErrorMoreData. The buffer grows to that size and the
  // query is retried until the value fits or another error comes.
  while (!got && got.error().code == platform::kErrorMoreData) {
    buffer.resize(got.error().needed);
    got = desktop.registry.query_value(key, name, buffer);
  }
  if (!got) return std::unexpected(ShellError::from(got.error()));
  if (got->type != platform::kRegSz && got->type != platform::kRegExpandSz &&
      got->type != platform::kRegMultiSz) {
    return std::unexpected(ShellError::from({platform::kErrorBadFileType}));
  }
  std::vector<char32_t> units;
  // Bytes pair up little-endian into 16-bit units, up to the size the store reported rather than
  // the buffer's length. An odd final byte is dropped.
  for (size_t i = 0; i + 1 < got->size; i += 2) {
    units.push_back(static_cast<char32_t>(buffer[i] | (buffer[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    // A high unit followed by a low one combines: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    // Trailing NULs were already removed, so a MULTI_SZ holding "a\0b\0\0" reads as "a\nb".
    if (unit == 0 && got->type == platform::kRegMultiSz) unit = '\n';
    platform::append_utf8(text, unit);
  }
  return text;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t start = text.find_first_not_of(kBlanks);
  // Empty or all-blank text answers an empty view. "  7 \n" answers "7".
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The value is checked after each digit in 64 bits. The largest value reached before a check is
  // 4294967295*10+9, which still fits, so "4294967296" is refused instead of wrapping. "+42" gives
  // 42, while "+" and "-1" are refused.
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(number);
}

}  // namespace morvek::app
