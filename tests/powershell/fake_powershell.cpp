// A stand-in for Windows PowerShell in the registration tests. It accepts exactly the
// arguments and the scripts Morvek runs, line for line (anything else exits 2), takes the
// quoted paths apart again, keeps the installed packages in a state file, logs every call
// and answers as the test tells it through the environment:
//
//   FAKE_PS_DIR              folder of the state ("packages") and the log ("log.jsonl")
//   FAKE_PS_<KIND>_EXIT      exit with this code (not 0: without doing anything); KIND is
//                            INSTALL, REMOVE, COUNT or ELEVATE
//   FAKE_PS_<KIND>_OUT/_ERR  also write this on standard output / standard error
//   FAKE_PS_FLOOD            write this many bytes on each pipe first
//   FAKE_PS_CONSENT=decline  the elevation prompt is refused
//
// The elevation script runs the program it names with the flag and MORVEK_ELEVATED=1,
// waits, drops its output as Start-Process does and exits with its code.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_runner.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kStop = "$ErrorActionPreference = 'Stop'";
constexpr std::string_view kRemoveCurrent =
    "Get-AppxPackage -Name 'Dalmino.Morvek' | Remove-AppxPackage -ErrorAction SilentlyContinue";
constexpr std::string_view kRemoveOld =
    "Get-AppxPackage -Name 'Dalmino.Zelvar' | Remove-AppxPackage -ErrorAction SilentlyContinue";
constexpr std::string_view kCount = "(Get-AppxPackage -Name 'Dalmino.Morvek' | Measure-Object).Count";

std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// The length of the single-quote character at the start of `text` (the apostrophe or
// U+2018 to U+201B), 0 when there is none.
size_t quote_at(std::string_view text) {
  if (text.starts_with('\'')) return 1;
  if (text.size() >= 3 && text.starts_with("\xE2\x80") &&
      static_cast<unsigned char>(text[2]) >= 0x98 && static_cast<unsigned char>(text[2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// Reads one PowerShell single-quoted string from the start of `rest`, as PowerShell
// would: two single-quote characters in a row stand for the first of them.
std::optional<std::string> take_quoted(std::string_view& rest) {
  size_t q = quote_at(rest);
  if (q == 0) return std::nullopt;
  rest.remove_prefix(q);
  std::string out;
  while (!rest.empty()) {
    q = quote_at(rest);
    if (q == 0) {
      out += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    const size_t next = quote_at(rest.substr(q));
    if (next == 0) {
      rest.remove_prefix(q);
      return out;
    }
    out += rest.substr(0, q);
    rest.remove_prefix(q + next);
  }
  return std::nullopt;
}

// `line` as literals[0] Q literals[1] Q ... literals[n]; the quoted texts, or none.
std::optional<std::vector<std::string>> match(std::string_view line,
                                              const std::vector<std::string_view>& literals) {
  std::vector<std::string> values;
  for (size_t i = 0; i < literals.size(); ++i) {
    if (!line.starts_with(literals[i])) return std::nullopt;
    line.remove_prefix(literals[i].size());
    if (i + 1 == literals.size()) break;
    auto value = take_quoted(line);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  if (!line.empty()) return std::nullopt;
  return values;
}

std::vector<std::string_view> split_lines(std::string_view script) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t end = script.find('\n', start);
    lines.push_back(script.substr(start, end == script.npos ? script.npos : end - start));
    if (end == script.npos) break;
    start = end + 1;
  }
  return lines;
}

struct State {
  std::string dir;
  std::set<std::string> packages;

  void load() {
    std::ifstream in(dir + "/packages");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) packages.insert(line);
    }
  }
  void save() const {
    std::ofstream out(dir + "/packages", std::ios::trunc);
    for (const auto& name : packages) out << name << "\n";
  }
};

void log_call(const std::string& dir, const Json& entry) {
  std::ofstream out(dir + "/log.jsonl", std::ios::app);
  out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

bool is_file(const std::string& path, bool folder) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                          "Bypass", "-Command"};
  const std::string dir = env("FAKE_PS_DIR");
  Json entry = Json::object();
  entry["args"] = args;
  auto finish = [&](int code) {
    entry["exit"] = code;
    if (!dir.empty()) log_call(dir, entry);
    return code;
  };
  if (dir.empty() || args.size() != 6 || !std::equal(fixed.begin(), fixed.end(), args.begin())) {
    std::cerr << "fake powershell: unexpected arguments\n";
    entry["kind"] = "bad-arguments";
    return finish(2);
  }
  const std::string& script = args[5];
  State state{dir, {}};
  state.load();

  // Which script this is, and what its quoted parts say.
  std::string kind;
  std::vector<std::string> paths;
  std::string flag;
  const auto lines = split_lines(script);
  if (script == std::string(kRemoveCurrent) + "\n" + std::string(kRemoveOld)) {
    kind = "REMOVE";
  } else if (script == kCount) {
    kind = "COUNT";
  } else if (lines.size() == 3 && lines[0] == kStop && lines[2] == "exit $p.ExitCode") {
    for (std::string_view candidate :
         {"--register", "--unregister-menu-machine", "--unregister-default-machine"}) {
      const std::string tail = " -ArgumentList '" + std::string(candidate) +
                               "' -Verb RunAs -Wait -PassThru";
      if (auto found = match(lines[1], {"$p = Start-Process -FilePath ", tail})) {
        kind = "ELEVATE";
        paths = *found;
        flag = candidate;
      }
    }
  } else if ((lines.size() == 5 || lines.size() == 6) && lines.back().empty() && lines[0] == kStop) {
    const bool with_certificate = lines.size() == 6;
    const size_t at = with_certificate ? 2 : 1;
    std::optional<std::vector<std::string>> certificate =
        with_certificate
            ? match(lines[1], {"try { Import-Certificate -FilePath ",
                               " -CertStoreLocation Cert:\\LocalMachine\\TrustedPeople | Out-Null "
                               "} catch { }"})
            : std::vector<std::string>{};
    auto add = match(lines[at + 2], {"Add-AppxPackage -Path ", " -ExternalLocation ", ""});
    if (certificate && add && lines[at] == kRemoveCurrent && lines[at + 1] == kRemoveOld) {
      kind = "INSTALL";
      paths = *certificate;
      paths.insert(paths.end(), add->begin(), add->end());
    }
  }
  if (kind.empty()) {
    std::cerr << "fake powershell: unknown script\n";
    entry["kind"] = "unknown";
    return finish(2);
  }
  entry["kind"] = kind;
  entry["paths"] = paths;
  if (!flag.empty()) entry["flag"] = flag;

  if (const std::string flood = env("FAKE_PS_FLOOD"); !flood.empty()) {
    const std::string block(std::stoul(flood), 'x');
    std::cout << block;
    std::cerr << block;
  }
  std::cout << env("FAKE_PS_" + kind + "_OUT");
  std::cerr << env("FAKE_PS_" + kind + "_ERR");
  if (const std::string code = env("FAKE_PS_" + kind + "_EXIT"); !code.empty() && code != "0") {
    return finish(std::stoi(code));
  }

  if (kind == "REMOVE") {
    state.packages.erase("Dalmino.Morvek");
    state.packages.erase("Dalmino.Zelvar");
    state.save();
  } else if (kind == "COUNT") {
    std::cout << state.packages.count("Dalmino.Morvek") << "\r\n";
  } else if (kind == "INSTALL") {
    const std::string& package = paths[paths.size() - 2];
    const std::string& location = paths.back();
    state.packages.erase("Dalmino.Morvek");
    state.packages.erase("Dalmino.Zelvar");
    if (!is_file(package, false) || !is_file(location, true)) {
      state.save();
      std::cerr << "Add-AppxPackage : No se encuentra la ruta de acceso '" << package << "'.\n";
      return finish(1);
    }
    state.packages.insert("Dalmino.Morvek");
    state.save();
  } else if (kind == "ELEVATE") {
    if (env("FAKE_PS_CONSENT") == "decline") {
      std::cerr << "Start-Process : Este comando no se puede ejecutar debido al error: La "
                   "operación fue cancelada por el usuario.\n";
      return finish(1);
    }
    ::setenv("MORVEK_ELEVATED", "1", 1);
    auto run = morvek::platform::run_process({paths[0], flag});
    if (!run) {
      std::cerr << "Start-Process : " << run.error().text() << "\n";
      return finish(1);
    }
    entry["elevated_exit"] = run->exit_code;
    return finish(run->exit_code);
  }
  return finish(0);
}
