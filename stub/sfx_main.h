// The self-extractor's whole run: find the archive at the end of its own file, ask, copy
// it out, extract it, report.
#pragma once

#include <span>
#include <string_view>

namespace kordel {

// Runs with the arguments after the program's name; answers the exit code: 0 after an
// extraction, a declined question, the usage text or the notices, 1 after any failure (its
// text on standard error).
int sfx_main(std::span<const std::string_view> args);

}  // namespace kordel
