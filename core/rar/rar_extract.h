// Extracting and testing RAR archives through the UnRAR library: the RAR branch of the
// extraction driver.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/common/extract_rules.h"

namespace morvek {

// Extracts, tests or writes one entry of `archive` as `mode` says (for Extract the
// destination folder must exist). The archive is read twice: a listing pass for the total,
// then the extraction pass. An empty `password` means none. The library only decodes:
// each entry's data comes to Morvek's own output file, created below the destination
// through the folder's handle and then reached only through its descriptor (its time is
// set there too); the library is never given a path to write.
//
// Progress: `progress` is asked (done, total, name) before each wanted entry, where total
// is the sum of the listed sizes (at least 1) and done the sizes of the entries handled
// before, and once more with (total, total, "") at the end; a no ends the run with
// Cancelled between entries, never inside one.
//
// Links: symbolic links and junctions are never created (skipped, not counted); hard links
// and file copies become copies of the file this run wrote for their target (read through
// a descriptor of it kept from its writing), or nothing when it wrote none. A link met on the way below the destination, or standing at an
// entry's name, fails the run with UnsafeEntry and is left as it is.
//
// Errors: PasswordRequired (an encrypted entry or encrypted headers without a password),
// WrongPassword (rejected password, or damaged data in an encrypted entry), UnsafeEntry
// (an unsafe name), Io (folders and files, writing the output among them), Rar (the
// library's other failures, with its text, and an archive cut or damaged before its end,
// naming the entry read last; such an archive fails in the listing pass, before anything
// is written). A failure ends the run; files finished before stay, the failing entry's
// file is removed, and a file it was to replace stays as it was (the data goes beside it
// until the entry is complete). Synchronous: every library call and every progress call
// is made on the caller's thread.
Result<OperationStats> extract_rar(const std::filesystem::path& archive, const ExtractMode& mode,
                                   std::string_view password, const ProgressFn& progress);

}  // namespace morvek
