// The zip branch of extraction and listing.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/common/extract_rules.h"
#include "core/common/listing.h"

namespace morvek {

// Extracts, tests or writes one entry of the zip at `archive`, entries in central-directory
// order. Progress is (bytes produced, sum of every entry's size, entry name), asked before
// each wanted entry and after every 16th read of at most 64 KiB; a no ends with Cancelled.
// `password` empty means none. A run ends with (total, total, ""), whose no still cancels.
// Entries are read, checked and written in order on the caller's thread, which alone asks
// `progress`; with a password, worker threads derive the WinZip AES keys of the wanted
// entries ahead of it (every one has ended when this returns).
//
// Errors: Io when the archive cannot be read or an output cannot be written; Zip for a
// damaged directory or entry header; PasswordRequired for an encrypted entry without a
// password; WrongPassword when the password is refused (a WinZip AES verifier that does
// not match) or ZipCrypto data does not check; Io naming the entry for any other data that
// does not check (a WinZip AES entry whose verifier matched included); UnsafeEntry for a
// name that leaves the destination; Unsupported for one disk of a split set; Cancelled.
// The entry being written when a run fails or is cancelled is removed (a file it was to
// replace stays as it was); earlier entries stay.
// Returns files, dirs, bytes_in (compressed sizes handled) and bytes_out; `output` empty.
Result<OperationStats> extract_zip(const std::filesystem::path& archive, const ExtractMode& mode,
                                   std::string_view password, const ProgressFn& progress);

// The entries of the zip at `archive`, in central-directory order; needs_password when any
// entry is encrypted. Errors: Io, Zip; Unsupported for one disk of a split set.
Result<ArchiveListing> list_zip(const std::filesystem::path& archive);

}  // namespace morvek
