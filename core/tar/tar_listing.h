// The listing branches for tar archives and single-file streams: what they hold, without
// extracting. Neither needs a password (`password` is not used); both flags stay false.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/listing.h"

namespace morvek {

// The regular files (types '0', NUL and '7', sparse files included) and folders ('5') of a
// tar archive, plain or compressed as its name says, in archive order, with the header's
// size (a sparse file's real size) and time. Links, devices and FIFOs are left out. A
// compressed archive is decoded to the end of its stream (read_to_stream_end). Io when the
// archive cannot be opened, decoded or read; the errors of tar_entry_name.
Result<ArchiveListing> list_tar(const std::filesystem::path& archive, std::string_view password);

// The one entry of a single-file stream: stream_entry_name, and for gzip the size that the
// trailer of its last member announces (modulo 2^32; 0 for a file under 4 bytes): the
// file's last 4 bytes, unless the file ends in a zero byte, which may be padding after the
// member: such a file is decoded to find the trailer (when it does not decode, the last 4
// bytes serve). 0 for xz, bzip2 and Zstandard, whose files are not opened. Unsupported for a name that is not a
// single-file stream; Io when a gzip file cannot be read.
Result<ArchiveListing> list_single_stream(const std::filesystem::path& archive,
                                          std::string_view password);

}  // namespace morvek
