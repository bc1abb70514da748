/*
 * Lists every command the page may call. Each entry gives the command's name, a Runs value (Worker
 * or InPlace), a flag, its argument specs, then its functions and an optional Json value.
 * command_table builds the list once and hands out a read-only view of it. Commands that take a
 * file path mark those arguments with names_path. They end with the function that answers when
 * such a path holds a NUL and so names no file.
 */
#include "app/command_table.h"

#include <vector>

#include "app/compress_command.h"
#include "app/extract_commands.h"
#include "app/list_commands.h"
#include "app/progress_events.h"
#include "app/registration/registration_commands.h"
#include "app/sfx_command.h"
#include "app/short_commands.h"
#include "app/zip_edit_commands.h"

namespace morvek::app {
namespace {

using enum ArgKind;
using enum Runs;

// Shared specs. The archive and input paths have names_path set, so a NUL in any of them is caught
// before the command runs.
constexpr ArgSpec kArchive{"archive", Text, true};
constexpr ArgSpec kPassword{"password", OptionalText};
constexpr ArgSpec kInputs{"inputs", TextList, true};

// The commands that read or write a file answer a path that names none as one that does
// not exist: "E_NO_EXISTE" and the path.
CommandOutcome not_found(const std::string& path) {
  // Every command that uses not_found answers such a path as one that does not exist, with the
  // path in the error.
  return std::unexpected(to_command_error(ArchiveError::path_not_found(path)));
}

std::vector<CommandSpec> make_table() {
  // Each entry that gives a prepare function puts nullptr where the others give a direct function.
  // Entries with fewer fields leave the rest to CommandSpec's defaults.
  return {
      {"compress", Worker, true,
       {kInputs, {"output", OptionalText, true}, {"format", OptionalText},
        {"level", OptionalText}, kPassword, {"encryptNames", OptionalBool},
        {"volumeSize", OptionalU64}},
       nullptr, std::nullopt, prepare_compress, not_found},
      {"extract", Worker, true, {kArchive, {"dest", OptionalText, true}, kPassword}, nullptr,
       std::nullopt, prepare_extract, not_found},
      {"verify", Worker, true, {kArchive, kPassword}, verify, std::nullopt, nullptr, not_found},
      {"open_entry", Worker, true, {kArchive, {"name", Text}, kPassword}, open_entry,
       std::nullopt, nullptr, not_found},
      {"list_archive", Worker, false, {kArchive, kPassword}, list_archive, std::nullopt,
       nullptr, list_archive_of_missing},
      {"suggest_extract_dir", Worker, false, {kArchive, kPassword}, suggest_extract_dir,
       Json(""), nullptr, suggest_extract_dir_of_missing},
      {"add_to_archive", Worker, true,
       {kArchive, kInputs, {"level", OptionalText}, kPassword}, nullptr, std::nullopt,
       prepare_add_to_archive, not_found},
      {"remove_from_archive", Worker, true, {kArchive, {"names", TextList}, kPassword},
       remove_from_archive, std::nullopt, nullptr, not_found},
      {"create_sfx", Worker, true, {kArchive, {"output", Text, true}}, nullptr, std::nullopt,
       prepare_create_sfx, not_found},
      {"context_menu_status", Worker, false, {}, context_menu_status,
       menu_status_without_result()},
      {"context_menu_register", Worker, false, {{"elevated", OptionalBool}},
       context_menu_register, std::nullopt},
      {"context_menu_unregister", Worker, false, {}, context_menu_unregister, std::nullopt},
      {"default_app_status", Worker, false, {}, default_app_status,
       default_app_status_without_result()},
      {"default_app_register", Worker, false, {}, default_app_register, std::nullopt},
      {"default_app_unregister", Worker, false, {}, default_app_unregister, std::nullopt},
      {"cancel", InPlace, false, {}, cancel, std::nullopt},
      {"startup_args", InPlace, false, {}, startup_args, std::nullopt},
      {"about_info", InPlace, false, {}, about_info, std::nullopt},
      {"open_notices", InPlace, false, {}, open_notices, std::nullopt},
      // inspect_paths answers a record for each path, one that names no file included.
      {"inspect_paths", InPlace, false, {{"paths", TextList}}, inspect_paths, std::nullopt},
      {"suggest_output", InPlace, false, {kInputs, {"format", OptionalText}}, suggest_output,
       std::nullopt, nullptr, suggest_output_of_missing},
  };
}

}  // namespace

std::span<const CommandSpec> command_table() {
  // Built on first call; the function-local static's initialisation is thread-safe, and the
  // returned span stays valid for the rest of the program.
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

}  // namespace morvek::app
