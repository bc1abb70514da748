// The extraction branches for tar archives (plain or compressed) and single-file streams,
// called by extract_archive with the archive to read (a volume set already joined). They
// follow the shared extraction rules for wanted entries, safe names and outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/codec/stream_codec.h"
#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/common/extract_rules.h"
#include "core/tar/tar_input.h"

namespace morvek {

// Extracts a tar archive (Tar, TarGz, TarXz, TarBz2, TarZst by its name). Progress is
// (compressed bytes read, archive size, entry name) before every entry, wanted or not, and
// after every 16th read of at most 64 KiB of data (holes are not read), and (total, total,
// "") at the end; a no ends
// with Cancelled. Regular files (types '0', NUL and '7') are written and folders created;
// a sparse file (GNU 'S' or pax GNU.sparse.*) is written under its real name at its real
// size, set once before its data (a size the file system refuses fails there, with Io
// naming the file), its holes left unwritten: its cost is its stored data, not its size;
// a hard link whose target this run wrote earlier becomes a copy of it that keeps the
// target's holes (a test counts it as its target); a hard link that carries data of its
// own is the file that data makes. A hard link to an earlier entry that is never created
// is passed over like that entry; one to any other name (absent, later in the archive,
// unsafe, a folder, not wanted) fails the run with Io naming the link and its target, as
// GNU tar and bsdtar fail it. Every other entry (symbolic links, devices, FIFOs) is passed
// over without writing or counting. GNU dumpdirs ('D') and old-style folders (a regular
// entry, not sparse, named with a final '/') are folders. After the end of the archive, a
// compressed one is decoded to the end of its stream (read_to_stream_end). A
// wanted name that safe_relative_path refuses fails with UnsafeEntry before anything is
// written for it, except a folder entry naming the extraction folder itself ("./"), which
// is counted and left alone. A failed or cancelled entry's file is deleted (a file it was
// to replace stays as it was); earlier entries stay. Returns files, dirs, bytes_in = the
// archive's size and bytes_out; `output` is left empty. `password` is not used.
Result<OperationStats> extract_tar(const std::filesystem::path& archive, const ExtractMode& mode,
                                   std::string_view password, const ProgressFn& progress);

// Extracts a single-file stream (Gz, Xz, Bz2, Zst by its name) as one file named by
// stream_entry_name (not checked: it comes from the archive's own name). EntryNotFound
// when a one-entry job asks for another name. Progress as for tar, starting with
// (0, total, name). A gzip file's first-member time, when not 0, becomes the file's time.
// Returns output = the written file (the archive in a test), files 1, bytes_in = the
// archive's size, bytes_out = the bytes decoded. `password` is not used.
Result<OperationStats> extract_single_stream(const std::filesystem::path& archive,
                                             const ExtractMode& mode, std::string_view password,
                                             const ProgressFn& progress);

// Once the tar reader has met the end of the archive, decodes the rest of a compressed
// archive's stream to its end and drops it, so that the stream's own end (a gzip trailer,
// an xz index and footer, a bzip2 end mark, zstd's last block) is checked: a cut or
// damaged end fails with Io carrying the decoder's error, as anywhere else in the stream.
// A plain tar is left at its end blocks: whatever follows them is not read. Progress as
// copy_stream_with_progress, with an empty name.
Result<void> read_to_stream_end(TarInput& input, const ByteCounter& counter, uint64_t total,
                                const ProgressFn& progress, std::span<uint8_t> buffer);

// Copies `reader` to its end into `output` in reads of at most buffer.size() bytes, asking
// `progress` (min(counter, total), total, name) after every 16th read. Returns the bytes
// copied. Io on a read or write failure, Cancelled on a no; the output is left for the
// caller to abandon. `holes`, for a sparse tar entry, is the tar reader behind `reader`:
// each of its holes is then passed over in one step, left unwritten in the output
// (skip_entry_output; the caller has set the output's length) and counted in the bytes
// copied but not as a read: an archive that declares a huge empty file costs neither
// time nor disk.
Result<uint64_t> copy_stream_with_progress(codec::ByteReader& reader, EntryOutput& output,
                                           const ByteCounter& counter, uint64_t total,
                                           std::string_view name, const ProgressFn& progress,
                                           std::span<uint8_t> buffer,
                                           tar::TarReader* holes = nullptr);

}  // namespace morvek
