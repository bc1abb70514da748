// The commands that run the extraction driver for the page: `extract` writes an archive's
// entries under a folder, `verify` reads and checks them without writing, `open_entry`
// writes one entry into the private temporary folder and opens it with its program.
// Every one passes the archive path as given (a volume of a set is joined by the engine)
// and an absent or empty password as none.
#pragma once

#include "app/command_args.h"
#include "app/dispatcher.h"

namespace morvek::app {

// The destination is `dest` when it is given and not blank (then used as given), else
// default_extract_dir of the archive. The work answers the OperationResult (its output is
// the destination) or the error code.
std::expected<PreparedWork, std::string> prepare_extract(CommandContext& context,
                                                         const CommandArgs& args);

// Tests every entry; answers the OperationResult (files = the files tested) or the error
// code. Writes nothing.
CommandOutcome verify(CommandContext& context, const CommandArgs& args);

// Writes the entry `name` to <private temp>/<archive stem>/<last component of name> and
// opens that file through the context's opener; answers its path. Errors: the engine's
// codes; "E_SIN_ENTRADA" U+0001 name when no file was written (no such entry, a folder
// entry, or a name whose last component is empty, "." or ".."); the system's bare text
// when the written file cannot be found again or opened. What was written stays.
CommandOutcome open_entry(CommandContext& context, const CommandArgs& args);

// The folder name opened entries of `archive` go under: its file name before the last
// '.', the whole name when it has no '.' past the first character; "archivo" when the
// path has no file name or the stem would be "." or "..".
std::string opened_entry_stem(const std::filesystem::path& archive);

// The last component of an entry name, after both '/' and '\'; none when it is empty,
// "." or "..", or holds a NUL byte.
std::optional<std::string> opened_entry_leaf(std::string_view name);

}  // namespace morvek::app
