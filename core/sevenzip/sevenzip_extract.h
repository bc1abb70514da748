// The 7z branches of extraction and listing. The extraction driver has already checked
// the archive path, created the destination and joined volume sets; these functions read
// the archive itself.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/common/extract_rules.h"
#include "core/common/listing.h"

namespace morvek::sevenzip {

// Extracts, tests or writes one entry of a 7z archive (the empty password means none).
// Every folder is decoded from the start (solid blocks cannot be entered in the middle);
// entries come folder by folder, then those without data. Progress: (done, total, name)
// before each wanted entry and after every 16th read of at most 64 KiB inside it, where
// total is the sum of all entries' sizes (at least 1) and done the bytes produced; then
// (total, total, "") at the end. Errors: Io (the file, a write, or an entry's data),
// SevenZip (a damaged archive or an unknown coder), PasswordRequired, WrongPassword (with
// a password given, data that does not decrypt, decode or check), UnsafeEntry, Cancelled.
// The partial file of a failed or cancelled entry is deleted (a file it was to replace
// stays as it was); earlier entries stay. Io failures of opening name the archive.
// Returns files, dirs, bytes_in (the archive's size) and bytes_out; output is the
// destination, the target or the archive. Runs on the caller's thread; the reader decodes
// ahead on up to min(processors, 8) threads of its own.
Result<OperationStats> extract_7z(const std::filesystem::path& archive, const ExtractMode& mode,
                                  std::string_view password, const ProgressFn& progress);

// Lists a 7z archive. Encrypted headers with a missing or wrong password give an empty
// listing with needs_password and names_hidden set. An entry is encrypted when its own
// folder has an AES-256 coder; needs_password is set when an entry is encrypted and no
// password was given (the password is not checked). Errors: Io, SevenZip.
Result<ArchiveListing> list_7z(const std::filesystem::path& archive, std::string_view password);

}  // namespace morvek::sevenzip
