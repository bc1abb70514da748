#include "app/extract_commands.h"

#include "app/long_command.h"
#include "app/progress_events.h"
#include "core/common/naming.h"
#include "core/read/extract.h"
#include "platform/beneath.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/temp_dir.h"

namespace morvek::app {
namespace {

std::string password_of(const CommandArgs& args) {
  return args.optional_text("password").value_or("");
}

std::string no_such_entry(std::string_view name) {
  std::string text = "E_SIN_ENTRADA";
  text += '\x01';
  text += name;
  return text;
}

}  // namespace

std::string opened_entry_stem(const std::filesystem::path& archive) {
  const auto name = platform::file_name(archive);
  if (!name) return "archivo";
  std::string stem = split_extension(*name).stem;
  // Such a folder would be the private folder itself or the one above it.
  if (stem == "." || stem == "..") return "archivo";
  return stem;
}

std::optional<std::string> opened_entry_leaf(std::string_view name) {
  const size_t separator = name.find_last_of("/\\");
  const std::string_view leaf =
      separator == std::string_view::npos ? name : name.substr(separator + 1);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(leaf);
}

std::expected<PreparedWork, std::string> prepare_extract(CommandContext&,
                                                         const CommandArgs& args) {
  const std::filesystem::path archive = args.text("archive");
  const auto dest = args.optional_text("dest");
  std::filesystem::path destination =
      dest && !is_blank(*dest) ? std::filesystem::path(*dest) : default_extract_dir(archive);
  return [archive, destination = std::move(destination),
          password = password_of(args)](CommandContext& context) {
    return run_operation(context, [&](const ProgressFn& progress) {
      return extract_archive(archive, ExtractMode::extract(destination), password, progress);
    });
  };
}

CommandOutcome verify(CommandContext& context, const CommandArgs& args) {
  const std::filesystem::path archive = args.text("archive");
  const std::string password = password_of(args);
  return run_operation(context, [&](const ProgressFn& progress) {
    return extract_archive(archive, ExtractMode::test(), password, progress);
  });
}

CommandOutcome open_entry(CommandContext& context, const CommandArgs& args) {
  const std::filesystem::path archive = args.text("archive");
  const std::string& name = args.text("name");
  ProgressContext progress = start_progress(context);

  const auto leaf = opened_entry_leaf(name);
  if (!leaf) return std::unexpected(no_such_entry(name));
  const std::string stem = opened_entry_stem(archive);
  // The folder is held open from here on: the engine writes in it, and what this command
  // takes away again is reached through it.
  const auto folder = platform::open_private_temp_subdir(stem);
  if (!folder) return std::unexpected(to_command_error(folder.error()));
  const std::filesystem::path target = folder->path / *leaf;

  ExtractMode mode = ExtractMode::one_entry(name, target);
  mode.target_folder = folder->folder;
  const auto stats = extract_archive(archive, mode, password_of(args), progress_fn(progress));
  if (!stats || stats->files == 0) {
    // Nothing was opened: the folders made for this call go again while they are empty,
    // each only while it is the one made (the engine makes one at the target for a folder
    // entry; it knows them by the identity they had when made).
    mode.folders->remove_made();
    if (folder->made) platform::remove_folder_if_same(*folder->parent, folder->name, folder->identity);
    if (!stats) return std::unexpected(to_command_error(stats.error()));
    return std::unexpected(no_such_entry(name));
  }
  // The opener is given the path: it must lead to the file written in the held folder.
  const auto written = platform::identity_at(*folder->folder, *leaf);
  if (!written) return std::unexpected(written.error().at(platform::path_text(target)).text());
  if (platform::identity_of(target) != *written) {
    return std::unexpected(platform::not_the_written_file(target).text());
  }
  if (const auto opened = context.opener.open_path(target); !opened) {
    return std::unexpected(opened.error());
  }
  return Json(platform::path_text(target));
}

}  // namespace morvek::app
