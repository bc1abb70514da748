// The pass that makes a finished archive's central directory announce method 99 (WinZip
// AES) for every entry whose central header carries the AES extra field (0x9901) but shows
// another method, as raw copies by other zip libraries can leave them.
#pragma once

#include "core/common/archive_error.h"

namespace morvek::zip {

// Rewrites the method field (two bytes) of each such central header in place, in the
// file open for reading and writing as `fd` (an archive this process has just written,
// reached through its own descriptor): read and written only at offsets, so its position
// does not move, and left open. Nothing else of the file changes. A file that is too
// short, has no end record in its last 67,584 bytes, lacks the ZIP64 records its end
// record points to, or whose central directory ends early is not an error: what was
// reached is fixed and the call succeeds. Errors: Io when the file cannot be read or
// written; headers fixed before the failure stay fixed. Runs on the caller's thread.
Result<void> fix_aes_method_fields(int fd);

}  // namespace morvek::zip
