// Finding Morvek's main program beside the extension and starting it.
#ifndef MORVEK_SHELLEXT_MAIN_PROGRAM_H_
#define MORVEK_SHELLEXT_MAIN_PROGRAM_H_

#include <optional>
#include <span>
#include <string>

namespace shellext {

// The main program's path: in the folder that holds the library, then in the folder
// above it, "Morvek" and then "zelvar-archivos", the first that is a regular file (a link
// counts by what it points to, a folder not at all). Looked up anew on every call.
std::optional<std::string> find_main_program();

// Starts `program` with `args` (after the program path), without a shell, in the
// caller's folder and environment, with only descriptors 0 to 2 open. The program is
// detached: the caller is left no child to reap, and nothing waits for it. True when
// the program was handed to the system; whether it could be run is not known.
bool start_detached(const std::string& program, std::span<const std::string> args);

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_MAIN_PROGRAM_H_
