// The commands that answer on the calling thread: they only query names, metadata and
// fixed texts, so the window stays responsive.
#pragma once

#include "app/command_args.h"
#include "app/dispatcher.h"

namespace morvek::app {

inline constexpr std::string_view kVersion = "0.1.2";

// {version,arch,website,copyright,creates,reads,notices,donate}; never fails.
CommandOutcome about_info(CommandContext& context, const CommandArgs& args);
// Opens the licence notices with the desktop's program; "E_IO" U+0001 detail on failure.
CommandOutcome open_notices(CommandContext& context, const CommandArgs& args);
// One {path,name,is_dir,is_archive,format,exists,size,size_h} per path; never fails.
CommandOutcome inspect_paths(CommandContext& context, const CommandArgs& args);
// The proposed archive path for `inputs` (empty text for none); an unknown format word
// proposes a zip. Never fails.
CommandOutcome suggest_output(CommandContext& context, const CommandArgs& args);
// suggest_output's answer when an input names no file: the empty text, as for no inputs.
CommandOutcome suggest_output_of_missing(const std::string& input);

// Sets the cancel flag; null.
CommandOutcome cancel(CommandContext& context, const CommandArgs& args);
// Takes the start-up queue for good; the queued requests, oldest first.
CommandOutcome startup_args(CommandContext& context, const CommandArgs& args);

}  // namespace morvek::app
