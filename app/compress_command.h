// The page's `compress` command: its preparation and its body over compress_archive.
#pragma once

#include "app/command_args.h"
#include "app/dispatcher.h"

namespace morvek::app {

// Reads level, then format, then output (given and not blank: used as given; otherwise
// suggest_output_path of the inputs). An unknown level or format word is refused with the
// engine's Spanish sentence as a bare text ("Nivel de compresión inválido: rápido"). The
// work it returns runs compress_archive with emit_progress and answers the OperationResult
// or the error code.
std::expected<PreparedWork, std::string> prepare_compress(CommandContext& context,
                                                          const CommandArgs& args);

}  // namespace morvek::app
