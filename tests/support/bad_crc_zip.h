// A zip whose one damaged entry fails its CRC check, for tests of what a failed extraction
// leaves behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_tool.h"

namespace morvek::testing {

// Writes a stored zip holding `names` in that order (a name ending in '/' is a folder
// entry); the data of the entry whose name ends in "bad.bin" no longer matches its CRC.
// Made by python's zipfile; the answer is that run (exit code 0 when it was made).
ToolRun make_zip_with_bad_crc(const std::filesystem::path& archive,
                              const std::vector<std::string>& names);

}  // namespace morvek::testing
