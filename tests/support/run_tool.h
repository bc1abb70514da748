// Running the peer archivers (7zz, zip, unzip, bsdtar, python3, tar ...) from tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvek::testing {

struct ToolRun {
  int exit_code = -1;  // -1 when the program could not start or did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs a program found on PATH with arguments (no shell), in `dir` when given, with
// standard input from /dev/null.
ToolRun run_tool(const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& dir = std::nullopt);

}  // namespace morvek::testing
