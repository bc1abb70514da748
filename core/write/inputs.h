// The flat list of what a compress request puts into an archive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/archive_error.h"
#include "platform/file_system.h"

namespace morvek {

struct InputEntry {
  std::filesystem::path path;  // where to read it
  std::string name;            // its name inside the archive: plain components joined by '/'
  bool is_dir = false;         // false for files, and for links met inside a folder

  friend bool operator==(const InputEntry&, const InputEntry&) = default;
};

// Walks the selected paths (the user's order) into entries: a selected file gives one
// entry; a selected folder gives itself, then its contents depth first, each folder's
// entries straight after it in the order the file system lists them. Names start with the
// selected item's own name ("archivo" for a root). Links inside folders are listed but not
// entered; a selected link is followed.
//
// Errors: NothingSelected for an empty list; PathNotFound for the first selected path
// whose metadata cannot be read, before anything is walked; Io ("IO error for operation
// on <path>: ...") when a folder cannot be listed.
Result<std::vector<InputEntry>> collect_inputs(
    const std::vector<std::filesystem::path>& selected,
    const platform::FileSystem& fs = platform::real_file_system());

}  // namespace morvek
