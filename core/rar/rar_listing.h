// Listing a RAR archive through the UnRAR library.
#pragma once

#include <filesystem>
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
// named. Synchronous, on the caller's thread; reports no progress.
Result<ArchiveListing> list_rar(const std::filesystem::path& archive, std::string_view password);

}  // namespace morvek
