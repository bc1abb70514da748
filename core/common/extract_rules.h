// The rules every extraction branch shares: what a run is asked to do, which entries it
// wants, which entry names are safe, where an entry goes, and how its output file is
// written. Nothing here follows a link below the destination folder, and nothing an
// archive holds is ever created as a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/archive_error.h"
#include "platform/beneath.h"
#include "platform/file_time.h"
#include "platform/output_file.h"

namespace morvek {

// Every reader copies an entry's data in reads of at most kExtractReadSize bytes and asks
// the progress callback after every kExtractReadsPerReport-th read (every MiB at most).
inline constexpr size_t kExtractReadSize = 64 * 1024;
inline constexpr uint64_t kExtractReadsPerReport = 16;

struct ExtractMode {
  enum class Kind { Extract, Test, OneEntry };

  static ExtractMode extract(std::filesystem::path destination) {
    ExtractMode mode(Kind::Extract);
    mode.destination = std::move(destination);
    return mode;
  }
  static ExtractMode test() { return ExtractMode(Kind::Test); }
  static ExtractMode one_entry(std::string entry_name, std::filesystem::path target) {
    ExtractMode mode(Kind::OneEntry);
    mode.entry_name = std::move(entry_name);
    mode.target = std::move(target);
    return mode;
  }

  explicit ExtractMode(Kind k) : kind(k) {}

  Kind kind;
  std::filesystem::path destination;  // Extract: the folder everything goes under
  std::string entry_name;             // OneEntry: the entry asked for
  std::filesystem::path target;       // OneEntry: the exact file it is written to
  // The folder last written to below the destination (or the target's folder), shared by
  // copies of this mode; a run uses it from one thread. It holds the destination open
  // from the moment it is made, and keeps every folder the run made, which a failed run
  // takes away again while empty.
  std::shared_ptr<platform::FolderCache> folders = std::make_shared<platform::FolderCache>();
  // OneEntry: the target's folder when the caller holds it open already; the run then
  // writes in it without looking its path up, and keeps the folders it makes in
  // `folders` itself, for the caller to take away (FolderCache::remove_made). Empty: the
  // folder is opened (made when missing) by its path, and each run has a cache of its own.
  platform::SharedFolder target_folder;
  // The files the run reads (the archive, the volumes of a set and their joined copy): no
  // entry is ever written over one of them. extract_archive fills it in.
  std::vector<platform::FileIdentity> read_files;
};

// Extract and Test want every entry; OneEntry the entry whose name equals the requested
// one, trailing '/' ignored on both sides, case and every other byte significant.
bool entry_wanted(const ExtractMode& mode, std::string_view entry_name);

// The entry name as a relative path of plain components ('/' and '\' both separate, "."
// dropped), or none when it is unsafe: a NUL byte, a drive or UNC prefix, a leading
// separator, any ".." component, or nothing left at all.
std::optional<std::filesystem::path> safe_relative_path(std::string_view entry_name);

// The zip rule: like safe_relative_path, except that ".." is allowed while it does not
// climb above the top ("a/../x" is "x"; "a/../../x" is unsafe). The result is resolved to
// plain components and may be empty (the destination itself).
std::optional<std::filesystem::path> zip_enclosed_path(std::string_view entry_name);

// The folder a OneEntry job writes its target in: the target's parent, "." when it has
// none.
std::filesystem::path target_folder_of(const ExtractMode& mode);

// Where the entry goes: Extract, the destination joined with `relative`; Test, nowhere;
// OneEntry, the target when the entry is the one wanted.
std::optional<std::filesystem::path> entry_target(const ExtractMode& mode,
                                                  std::string_view entry_name,
                                                  const std::filesystem::path& relative);

// Creates the folder of a folder entry (every missing level) when the entry has a target.
// Errors: UnsafeEntry when a link stands on the way below the destination; Io otherwise
// (a file standing where a folder must go, for one), naming the path that failed.
Result<void> create_entry_folder(const ExtractMode& mode, std::string_view entry_name,
                                 const std::filesystem::path& relative);

// The output of one file entry: absent when the entry has no target.
using EntryOutput = std::optional<platform::PendingFile>;

// Creates the target's missing folders and the file the entry is written to. A new target
// is created under its name; an existing regular file is left as it is until the entry is
// complete (platform::PendingFile writes beside it and replaces it on finishing). Nothing
// standing at the target is opened.
// Errors: UnsafeEntry when a link stands on the way below the destination or in the file's
// place (Extract); Io otherwise, naming the path: a folder, FIFO, socket or device at the
// target, a file the run reads (mode.read_files), a file where a folder must go, or a
// system failure.
Result<EntryOutput> open_entry_output(const ExtractMode& mode, std::string_view entry_name,
                                      const std::filesystem::path& relative);

// A file this run wrote, to be read again (a tar hard link's copy): where it stands below
// the run's folder, which file it was, and its path for messages.
struct WrittenEntry {
  std::filesystem::path relative;
  platform::FileIdentity identity;
  std::string handle;  // platform::file_handle_of the file
  std::filesystem::path path;
};

// What `output` (opened for the entry at `relative`) writes; none without a file. Taken
// before finish_entry_output.
std::optional<WrittenEntry> written_entry(const ExtractMode& mode, const EntryOutput& output,
                                          const std::filesystem::path& relative);

// Opens the file `written` for reading through the run's folders, never by its path, and
// only while it is still the file the run wrote. Io naming it otherwise: a link in its
// place, or any other file put there meanwhile ("ya no es el archivo que se escribió").
Result<platform::InputFile> open_written_entry(const ExtractMode& mode, const WrittenEntry& written);

// Writes all bytes; with no output they are dropped. Errors: Io naming the target.
Result<void> write_entry_output(EntryOutput& output, std::span<const uint8_t> bytes);

// Moves on `count` bytes without writing them: the file grows past them and they read as
// zeros, taking no disk space where the file system keeps holes. Nothing without a file
// (Test mode). Io naming the file on failure.
Result<void> skip_entry_output(EntryOutput& output, uint64_t count);

// Makes the output file `size` bytes long at once, before its bytes are written (a sparse
// file, whose holes are then skipped): a length the file system cannot hold fails here,
// not after the data. Nothing without a file. Io naming the file on failure (the system's
// "File too large" for most refusals).
Result<void> size_entry_output(EntryOutput& output, uint64_t size);

// Copies up to `count` bytes of `source` from `offset` into the output at its position (by
// the kernel where it can) and answers how many, fewer only at the end of `source`. With
// no output nothing is read and `count` is answered, as write_entry_output drops bytes.
// Io naming the output on failure.
Result<uint64_t> copy_into_entry_output(EntryOutput& output, platform::InputFile& source,
                                        uint64_t offset, uint64_t count);

// Flushes the output, sets its modification time when one is given (a failure to set it
// is ignored) and puts the file in place under its name. Errors: Io; the output is then
// abandoned, and a file it was to replace stays as it was.
Result<void> finish_entry_output(EntryOutput& output, std::optional<platform::FileTime> modified);

// Closes the output and deletes what it wrote (a failed or cancelled entry never stays
// behind under its name, and never harms the file it was to replace); failures to delete
// are ignored. Dropping an unfinished output does the same.
void abandon_entry_output(EntryOutput& output);

}  // namespace morvek
