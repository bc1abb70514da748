// Runs another program and captures what it writes: an argument array (no shell), an empty
// standard input, nothing inherited but descriptors 0 to 2, and both output pipes read
// together so that neither can fill up while the program waits on the other.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/io_error.h"

namespace morvek::platform {

struct ProcessOutput {
  int exit_code = 0;  // the program's exit status; 128 + the signal when a signal ended it
  std::string out;    // standard output, as bytes
  std::string err;    // standard error, as bytes
};

// Starts `args[0]` (looked up on PATH when it holds no '/') with `args`, waits for it and
// answers its exit code and output. Fails only when the program cannot be started (a
// missing program answers the system's text for it) or its pipes cannot be made. Blocks
// the calling thread; thread-safe.
std::expected<ProcessOutput, IoError> run_process(const std::vector<std::string>& args);

}  // namespace morvek::platform
