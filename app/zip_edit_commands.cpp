/*
 * Turns the arguments of the two zip-editing commands into calls to add_to_zip and
 * remove_from_zip. The add command parses and checks its level up front, then hands back deferred
 * work that run_operation later drives through add_files. The remove command runs its work through
 * run_operation at once. Both pass check_zip before anything else, so only zip archives reach the
 * editing functions. The progress callback that run_operation supplies is passed straight through
 * to them.
 */
#include "app/zip_edit_commands.h"

#include "app/long_command.h"
#include "core/common/format.h"
#include "core/write/inputs.h"
#include "core/write/zip_edit.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek::app {
namespace {

// Only zip archives are edited: any other name is refused with what was asked (`action`,
// "agregar a" or "quitar de") or, for a name of no known format, the path itself.
Result<void> check_zip(const std::filesystem::path& archive, std::string_view action) {
  // An empty result means the name matches no known format and the path is reported; otherwise the
  // action and extension are joined, so "agregar a" with 7z gives "agregar a un 7z existente (solo
  // zip)".
  const auto format = detect_format(archive);
  if (!format) return std::unexpected(ArchiveError::unsupported(platform::path_text(archive)));
  if (*format != Format::Zip) {
    return std::unexpected(ArchiveError::unsupported(std::string(action) + " un " +
                                                     std::string(format_extension(*format)) +
                                                     " existente (solo zip)"));
  }
  return {};
}

struct AddRequest {
  std::filesystem::path archive;
  std::vector<std::filesystem::path> inputs;
  CompressionLevel level = CompressionLevel::Balanced;
  std::optional<std::string> password;
};

// Checks run in a fixed order so the archive's problems are reported before the inputs': format,
// existence as a regular file, password, then the inputs.
Result<OperationStats> add_files(const AddRequest& request, const ProgressFn& progress) {
  MORVEK_TRY(check_zip(request.archive, "agregar a"));
  const auto info = platform::metadata(request.archive);
  if (!info || info->type != platform::FileType::Regular) {
    return std::unexpected(ArchiveError::path_not_found(request.archive));
  }
  // A given but empty password is an error here, while remove_from_archive quietly treats the same
  // value as no password.
  if (request.password && request.password->empty()) {
    return std::unexpected(ArchiveError::empty_password());
  }
  // Any collect_inputs error returns before add_to_zip is called.
  MORVEK_ASSIGN_OR_RETURN(const std::vector<InputEntry> entries, collect_inputs(request.inputs));
  return add_to_zip(request.archive, entries, request.level, request.password, progress);
}

}  // namespace

std::expected<PreparedWork, std::string> prepare_add_to_archive(CommandContext&,
                                                                const CommandArgs& args) {
  const auto level = parse_level(args.optional_text("level").value_or(""));
  if (!level) return std::unexpected(error_message(level.error()));
  AddRequest request;
  request.archive = args.text("archive");
  const std::vector<std::string> inputs = args.text_list("inputs");
  request.inputs.assign(inputs.begin(), inputs.end());
  request.level = *level;
  request.password = args.optional_text("password");
  // The request is moved into the returned work so it outlives this call; the inner lambda only
  // borrows it while that work runs.
  return [request = std::move(request)](CommandContext& context) {
    return run_operation(context, [&request](const ProgressFn& progress) {
      return add_files(request, progress);
    });
  };
}

CommandOutcome remove_from_archive(CommandContext& context, const CommandArgs& args) {
  const std::filesystem::path archive = args.text("archive");
  const std::vector<std::string> names = args.text_list("names");
  std::optional<std::string> password = args.optional_text("password");
  // An empty password is dropped, so it counts as none rather than being refused.
  if (password && password->empty()) password.reset();
  return run_operation(context, [&](const ProgressFn& progress) -> Result<OperationStats> {
    MORVEK_TRY(check_zip(archive, "quitar de"));
    // The format check comes first, so a non-zip archive with an empty name list reports its
    // format, not NothingSelected.
    if (names.empty()) return std::unexpected(ArchiveError::nothing_selected());
    return remove_from_zip(archive, names, password, progress);
  });
}

}  // namespace morvek::app
