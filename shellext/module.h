// State of one loaded copy of the extension: the count of its live objects, which tells
// the host whether it may unload the library, and the library's own file path.
#ifndef MORVEK_SHELLEXT_MODULE_H_
#define MORVEK_SHELLEXT_MODULE_H_

#include <cstdint>
#include <string>

namespace shellext {

// Every object whose code lives in the library raises the count when it is created and
// lowers it when it is destroyed. Atomic; callable from any thread.
void object_created();
void object_destroyed();
std::uint64_t live_objects();

// The absolute path of the library's file as it was loaded (links not resolved), kept
// when the library was loaded; empty when the loader could not tell it.
const std::string& module_path();

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_MODULE_H_
