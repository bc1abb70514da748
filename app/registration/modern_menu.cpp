/*
 * Drives the Windows 11 menu package and the elevated second instance through PowerShell scripts
 * assembled as text. fill puts values into script patterns, ps_quote makes each path a literal,
 * and run_script starts PowerShell and captures its output and exit code. run_powershell and
 * run_elevated build on run_script. Install, removal and the installed check build their scripts
 * from the package names and from the files that ship beside the program. The Windows version is
 * read from the registry, and the package identity comes from the program's path and the desktop's
 * package family.
 */
#include "app/registration/modern_menu.h"

#include "app/program_files.h"
#include "platform/path_text.h"
#include "platform/process_runner.h"

namespace morvek::app {
namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegRoot;

// When the package is absent, Get-AppxPackage yields nothing and nothing is removed. Errors from
// the removal itself are silenced, so this line never fails the script.
constexpr std::string_view kRemoveLine =
    "Get-AppxPackage -Name '{}' | Remove-AppxPackage -ErrorAction SilentlyContinue";

// `pattern` with each "{}" replaced by the next of `values`.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  while (true) {
    // Stops when either the placeholders or the values run out. Extra placeholders stay literal,
    // so fill("a{}b{}", {"X"}) gives "aXb{}", and extra values are ignored.
    const size_t at = pattern.find("{}");
    if (at == std::string_view::npos || value == values.end()) break;
    out += pattern.substr(0, at);
    out += *value++;
    pattern.remove_prefix(at + 2);
  }
  out += pattern;
  return out;
}

std::string removal_script() {
  // Removes both the current and the older package name, one line each, so a package left by an
  // older build does not stay beside the new one.
  return fill(kRemoveLine, {kMenuPackage}) + "\n" + fill(kRemoveLine, {kOldMenuPackage});
}

std::optional<std::filesystem::path> program_folder_of(const Desktop& desktop) {
  // A bare file name has no parent path, so it answers none rather than an empty folder.
  if (!desktop.program || !desktop.program->has_parent_path()) return std::nullopt;
  return desktop.program->parent_path();
}

}  // namespace

bool is_windows11(const Desktop& desktop) {
  auto key = desktop.registry.open_key(RegKey::predefined(RegRoot::LocalMachine),
                                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                       RegAccess::Read);
  if (!key) return false;
  auto build = reg_read_string(desktop, *key, "CurrentBuildNumber");
  if (!build) return false;
  // The build text is trimmed first. "22631" answers true, "19045" false, and non-numeric text
  // false.
  auto number = parse_u32(trim_blanks(*build));
  return number && *number >= 22000;
}

std::optional<std::string> package_family_name(const Desktop& desktop) {
  if (!desktop.program) return std::nullopt;
  // Matches lowercase text with forward slashes only. Without that segment the answer is none even
  // when MORVEK_PACKAGE_FAMILY is set; with it, the answer is whatever that variable held,
  // possibly none.
  const std::string lowered = platform::ascii_lower(program_text(*desktop.program));
  if (lowered.find("/windowsapps/") == std::string::npos) return std::nullopt;
  return desktop.package_family;
}

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      // An ASCII apostrophe is doubled: it's becomes 'it''s'.
      out += "''";
    } else if (text.substr(i).starts_with("\xE2\x80") && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // U+2018 to U+201B: PowerShell takes them as single quotes too.
      out += text.substr(i, 3);
      out += text.substr(i, 3);
      // The three bytes were written twice above, which doubles the character. The index then
      // skips its two continuation bytes.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

namespace {

// Keeps the exit code beside the error, so run_elevated can tell a nonzero end with no text apart
// from other failures.
struct ScriptFailure {
  ShellError error;
  int exit_code = -1;  // -1: PowerShell did not start
};

std::expected<std::string, ScriptFailure> run_script(const Desktop& desktop,
                                                     std::string_view script) {
  // -NoProfile keeps profile scripts from running first and adding to the captured output. The
  // whole script goes as the one argument after -Command.
  auto run = platform::run_process({desktop.powershell, "-NoProfile", "-NonInteractive",
                                    "-ExecutionPolicy", "Bypass", "-Command", std::string(script)});
  if (!run) {
    return std::unexpected(ScriptFailure{
        ShellError{static_cast<uint32_t>(run.error().code()), run.error().text()}, -1});
  }
  // On failure the trimmed output becomes the error's text. An empty output gives an empty text,
  // which run_elevated checks for.
  std::string output = platform::to_valid_utf8(run->out) + platform::to_valid_utf8(run->err);
  if (run->exit_code == 0) return output;
  return std::unexpected(
      ScriptFailure{ShellError::message(std::string(trim_blanks(output))), run->exit_code});
}

}  // namespace

ShellResult<std::string> run_powershell(const Desktop& desktop, std::string_view script) {
  auto run = run_script(desktop, script);
  if (!run) return std::unexpected(std::move(run.error().error));
  return std::move(*run);
}

ShellResult<> run_elevated(const Desktop& desktop, std::string_view flag) {
  if (!desktop.program) {
    return std::unexpected(ShellError::message("no se pudo determinar la ruta del programa"));
  }
  // 'Stop' makes a refused or failing Start-Process end PowerShell with a failure; without
  // it the script would go on to exit with an empty code, which reads as success.
  const std::string script =
      "$ErrorActionPreference = 'Stop'\n" +
      fill("$p = Start-Process -FilePath {} -ArgumentList '{}' -Verb RunAs -Wait -PassThru",
           {ps_quote(program_text(*desktop.program)), flag}) +
      "\nexit $p.ExitCode";
  // The script exits with the elevated instance's own exit code, so success here means that
  // instance returned zero.
  auto run = run_script(desktop, script);
  if (run) return {};
  // The elevated instance's own text cannot come back through Start-Process: an empty
  // output says at least how it ended.
  if (run.error().exit_code > 0 && run.error().error.text.empty()) {
    return std::unexpected(ShellError::message("El proceso de administrador terminó con el código " +
                                               std::to_string(run.error().exit_code)));
  }
  return std::unexpected(std::move(run.error().error));
}

std::optional<std::filesystem::path> menu_package_file(const Desktop& desktop) {
  return resource_path(program_folder_of(desktop), "Morvek.msix");
}

ShellResult<> install_modern_menu(const Desktop& desktop) {
  auto package = menu_package_file(desktop);
  if (!package) {
    return std::unexpected(
        ShellError::message("Falta Morvek.msix (ejecuta tools\\build-msix.ps1)"));
  }
  if (!desktop.program) {
    return std::unexpected(ShellError::message("no se pudo determinar la ruta del programa"));
  }
  auto folder = program_folder_of(desktop);
  if (!folder) return std::unexpected(ShellError::message("sin carpeta del ejecutable"));
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  // Imports the certificate into the machine's TrustedPeople store. Any failure is swallowed by
  // the catch, so an unprivileged run still attempts the install, and that install's own failure
  // is what gets reported.
  if (auto certificate = resource_path(folder, "Morvek.cer")) {
    script += fill(
        "try { Import-Certificate -FilePath {} -CertStoreLocation "
        "Cert:\\LocalMachine\\TrustedPeople | Out-Null } catch { }",
        {ps_quote(program_text(*certificate))});
    script += "\n";
  }
  // Old packages are removed before the add, in the same script, so the add never meets a package
  // already installed under either name.
  script += removal_script() + "\n";
  // The package is registered with the program's folder as its external location; both paths are
  // passed as literals.
  script += fill("Add-AppxPackage -Path {} -ExternalLocation {}",
                 {ps_quote(program_text(*package)), ps_quote(program_text(*folder))});
  script += "\n";
  auto run = run_powershell(desktop, script);
  if (run) {
    notify_association_changed();
    return {};
  }
  const std::string& text = run.error().text;
  const std::string lowered = platform::ascii_lower(text);
  // The error code is matched exactly and the two words in any ASCII case. Any match appends the
  // hint about the untrusted certificate.
  const bool untrusted = text.find("0x800B0109") != std::string::npos ||
                         lowered.find("certificado") != std::string::npos ||
                         lowered.find("certificate") != std::string::npos;
  return std::unexpected(ShellError::message(
      "Menú moderno de Windows 11: " + text +
      (untrusted ? " \u2014 el certificado no es de confianza en esta PC: usa \"Activar como "
                   "administrador\" o reinstala con el instalador."
                 : "")));
}

ShellResult<> remove_menu_packages(const Desktop& desktop) {
  auto run = run_powershell(desktop, removal_script());
  // The script's output is dropped; only a failure matters here.
  if (!run) return std::unexpected(run.error());
  return {};
}

bool modern_menu_installed(const Desktop& desktop) {
  auto run = run_powershell(
      desktop, fill("(Get-AppxPackage -Name '{}' | Measure-Object).Count", {kMenuPackage}));
  if (!run) return false;
  // PowerShell prints the count. "1" or more answers true; a failure or a non-number answers
  // false.
  auto count = parse_u32(trim_blanks(*run));
  return count && *count >= 1;
}

}  // namespace morvek::app
