// The read-only commands over the engine's listing: `list_archive` answers an archive's
// table of contents, `suggest_extract_dir` proposes the folder to extract it into. Neither
// reports progress nor can be cancelled; an absent or empty password means none.
#pragma once

#include <cstdint>

#include "app/command_args.h"
#include "app/dispatcher.h"
#include "core/common/listing.h"
#include "platform/file_time.h"

namespace morvek::app {

// {entries,needs_password,names_hidden,format}, each entry {name,size,size_h,is_dir,
// encrypted,modified}; `format` is the id the archive's name announces. Errors: the
// engine's codes (E_FORMATO for a name without a known format, E_IO for a zip that cannot
// be read ...).
CommandOutcome list_archive(CommandContext& context, const CommandArgs& args);

// The archive's folder when every entry lies under one top folder (and it is not a
// single-file stream); otherwise, and whenever the listing fails or is empty,
// default_extract_dir of the archive. Never fails.
CommandOutcome suggest_extract_dir(CommandContext& context, const CommandArgs& args);

// What the two commands answer for an archive path that names no file: list_archive the
// error of an unknown format or of a file that cannot be opened, suggest_extract_dir the
// default folder.
CommandOutcome list_archive_of_missing(const std::string& archive);
CommandOutcome suggest_extract_dir_of_missing(const std::string& archive);

// A file time as whole seconds since 1970, truncated toward zero (1.5 s before 1970 is -1).
int64_t unix_seconds_toward_zero(platform::FileTime time);

// The folder suggest_extract_dir picks for `archive` with `listing` (the default when
// the listing is empty). Compares the entries' first components, "." components skipped;
// a "./" folder entry is the destination itself and takes no part.
std::filesystem::path extract_dir_for(const std::filesystem::path& archive,
                                      const ArchiveListing& listing);

}  // namespace morvek::app
