// Morvek's private temporary folder: ${TMPDIR:-/tmp}/Morvek-<uid>, created with mode 0700
// and refused when it is a link or belongs to someone else, so no other user can plant
// or read files there. Opened entries, the cache of joined volume sets ("volumenes") and
// the self-extractor's copy of its archive ("sfx") live in sub-folders of it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/beneath.h"
#include "platform/io_error.h"

namespace morvek::platform {

// The private folder, created when missing. Thread-safe.
std::expected<std::filesystem::path, IoError> private_temp_dir();

// A sub-folder of the private folder, held open: what is done in it afterwards goes
// through `folder`, and what is done to it through `parent` and `name`.
struct PrivateSubdir {
  std::filesystem::path path;  // for messages and for whoever must be given a path
  SharedFolder folder;
  SharedFolder parent;         // the private folder
  std::string name;
  FileIdentity identity;       // of `folder`
  bool made = false;           // this call created it
};

// The sub-folder `name` (one plain name component) of the private folder, created when
// missing with mode 0700 and checked the same way. Each level is created, opened without
// following a link and checked through its descriptor, never looked up again.
std::expected<PrivateSubdir, IoError> open_private_temp_subdir(std::string_view name);

}  // namespace morvek::platform
