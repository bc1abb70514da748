// The page's zip-editing commands: `add_to_archive` puts files and folders into an
// existing zip archive (replacing entries of the same name), `remove_from_archive` takes
// entries out of one. Both rebuild the archive beside itself (zip_edit.h) and answer the
// OperationResult or the error code; the archive is unchanged after any failure.
#pragma once

#include "app/command_args.h"
#include "app/dispatcher.h"

namespace morvek::app {

// Reads `level` (absent: Balanced); an unknown word is refused with the engine's Spanish
// sentence as a bare text ("Nivel de compresión inválido: ultra") before the cancel flag
// is touched. The work then refuses, before any file is created: an archive name of no
// known format (Unsupported with the path) or of another format (Unsupported "agregar a un
// 7z existente (solo zip)"); a missing archive or one that is not a regular file
// (PathNotFound); a given but empty password (EmptyPassword); collect_inputs' errors. Then
// add_to_zip.
std::expected<PreparedWork, std::string> prepare_add_to_archive(CommandContext& context,
                                                                const CommandArgs& args);

// Refuses an archive name of no known format or of another format (Unsupported "quitar de
// un tar.gz existente (solo zip)") and an empty list of names (NothingSelected); an absent
// or empty password counts as none. Then remove_from_zip (a missing archive: Io).
CommandOutcome remove_from_archive(CommandContext& context, const CommandArgs& args);

}  // namespace morvek::app
