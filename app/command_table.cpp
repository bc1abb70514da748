#include "app/command_table.h"

#include <vector>

#include "app/compress_command.h"
#include "app/extract_commands.h"
#include "app/list_commands.h"
#include "app/short_commands.h"

namespace morvek::app {
namespace {

using enum ArgKind;
using enum Runs;

constexpr ArgSpec kArchive{"archive", Text};
constexpr ArgSpec kPassword{"password", OptionalText};

std::vector<CommandSpec> make_table() {
  return {
      {"compress", Worker, true,
       {{"inputs", TextList}, {"output", OptionalText}, {"format", OptionalText},
        {"level", OptionalText}, kPassword, {"encryptNames", OptionalBool},
        {"volumeSize", OptionalU64}},
       nullptr, std::nullopt, prepare_compress},
      {"extract", Worker, true, {kArchive, {"dest", OptionalText}, kPassword}, nullptr,
       std::nullopt, prepare_extract},
      {"verify", Worker, true, {kArchive, kPassword}, verify, std::nullopt},
      {"open_entry", Worker, true, {kArchive, {"name", Text}, kPassword}, open_entry,
       std::nullopt},
      {"list_archive", Worker, false, {kArchive, kPassword}, list_archive, std::nullopt},
      {"suggest_extract_dir", Worker, false, {kArchive, kPassword}, suggest_extract_dir,
       Json("")},
      {"add_to_archive", Worker, true,
       {kArchive, {"inputs", TextList}, {"level", OptionalText}, kPassword}, nullptr,
       std::nullopt},
      {"remove_from_archive", Worker, true, {kArchive, {"names", TextList}, kPassword}, nullptr,
       std::nullopt},
      {"create_sfx", Worker, true, {kArchive, {"output", Text}}, nullptr, std::nullopt},
      // The registration commands' stand-in records when no result arrives come with
      // their bodies.
      {"context_menu_status", Worker, false, {}, nullptr, std::nullopt},
      {"context_menu_register", Worker, false, {{"elevated", OptionalBool}}, nullptr,
       std::nullopt},
      {"context_menu_unregister", Worker, false, {}, nullptr, std::nullopt},
      {"default_app_status", Worker, false, {}, nullptr, std::nullopt},
      {"default_app_register", Worker, false, {}, nullptr, std::nullopt},
      {"default_app_unregister", Worker, false, {}, nullptr, std::nullopt},
      {"cancel", InPlace, false, {}, cancel, std::nullopt},
      {"startup_args", InPlace, false, {}, startup_args, std::nullopt},
      {"about_info", InPlace, false, {}, about_info, std::nullopt},
      {"open_notices", InPlace, false, {}, open_notices, std::nullopt},
      {"inspect_paths", InPlace, false, {{"paths", TextList}}, inspect_paths, std::nullopt},
      {"suggest_output", InPlace, false, {{"inputs", TextList}, {"format", OptionalText}},
       suggest_output, std::nullopt},
  };
}

}  // namespace

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

}  // namespace morvek::app
