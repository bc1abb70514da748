// Listing a RAR archive through the UnRAR library.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/listing.h"

namespace morvek {

// The entries of `archive` in the archive's order (the later volumes of a ".partN.rar"
// set are read from beside the first). An empty `password` means none.
//
// When the library asks for a password that was not given (encrypted headers), the
// listing succeeds empty with needs_password and names_hidden set. Otherwise
// needs_password is set when some entry is encrypted and no password was given.
// Errors: WrongPassword (the library rejected the password, or encrypted headers did not
// decrypt with it); Rar with the library's text for everything else, a missing volume
// named; Rar naming the entry read last when the archive ends before its end (a cut or
// damaged archive, which the library alone would report as a shorter one). Synchronous, on the caller's thread; reports no progress.
Result<ArchiveListing> list_rar(const std::filesystem::path& archive, std::string_view password);

// The listing and what extraction needs of it besides: the entries that hard links and
// file copies name (as their safe relative paths, generic form). As list_rar otherwise.
struct RarScan {
  ArchiveListing listing;
  std::set<std::string> copy_sources;
};
Result<RarScan> scan_rar(const std::filesystem::path& archive, std::string_view password);

}  // namespace morvek
