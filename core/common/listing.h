// What listing an archive gives: its entries and whether a password is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_time.h"

namespace morvek {

struct ArchiveEntryInfo {
  std::string name;  // as the format stores it (RAR and tar: '\' turned into '/')
  uint64_t size = 0;  // uncompressed; 0 for xz, bzip2 and zstd streams
  bool is_dir = false;
  bool encrypted = false;
  std::optional<platform::FileTime> modified;

  friend bool operator==(const ArchiveEntryInfo&, const ArchiveEntryInfo&) = default;
};

struct ArchiveListing {
  std::vector<ArchiveEntryInfo> entries;  // in the archive's own order
  bool needs_password = false;  // a password must be given before extracting (or listing)
  bool names_hidden = false;    // even the names are encrypted: no entries could be listed
};

}  // namespace morvek
