/*
 * Answers the quick commands from the command context and the parsed arguments, each returning a
 * JSON value or an error text. Path records come from a file-name split, a format detected from
 * the path, and file metadata, which is read only for texts that can name a file. The about and
 * notices commands share notices_path, which looks in the context's program folder. io_error
 * builds every error here as a code and a detail joined by a 0x01 byte.
 */
#include "app/short_commands.h"

#include "app/program_files.h"
#include "core/common/format.h"
#include "core/common/naming.h"
#include "core/common/progress.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek::app {
namespace {

constexpr std::string_view kWebsite = "https://morvek.app";
constexpr std::string_view kCopyright = "© 2025 Los autores de Morvek";
constexpr std::string_view kDonate = "https://morvek.app/donar";

// The 0x01 byte keeps the fixed code apart from the detail, so a missing notices file gives E_IO,
// the byte 0x01, then TERCEROS.txt.
std::string io_error(std::string_view detail) {
  std::string text = "E_IO";
  text += '\x01';
  text += detail;
  return text;
}

// A missing or unreadable path gives exists false rather than an error. format comes from the path
// alone, so a missing nada.zip still reports zip. is_archive also needs a regular file, which
// keeps a folder named fotos.zip false.
Json path_info(const std::string& given) {
  const std::filesystem::path path(given);
  const auto name = platform::file_name(path);
  const auto format = detect_format(path);
  // A text holding a NUL names no file: the system would look up what precedes it.
  std::optional<platform::FileInfo> info;
  if (!names_no_file(given)) {
    if (auto read = platform::metadata(path)) info = *read;
  }
  // Only regular files count their size: folders and missing paths report 0. size_h is empty only
  // for folders, so a missing path shows 0 B.
  const bool is_dir = info && info->type == platform::FileType::Directory;
  const bool is_file = info && info->type == platform::FileType::Regular;
  const uint64_t size = is_file ? info->size : 0;
  return Json{
      {"path", given},
      {"name", name ? platform::path_text(*name) : platform::to_valid_utf8(given)},
      {"is_dir", is_dir},
      {"is_archive", format.has_value() && is_file},
      {"format", format ? std::string(format_id(*format)) : std::string()},
      {"exists", info.has_value()},
      {"size", size},
      {"size_h", is_dir ? std::string() : format_size(size)},
  };
}

}  // namespace

// Each display format goes to reads or creates by is_read_only, keeping the display order. notices
// is null when notices_path finds nothing, for example with no program folder.
CommandOutcome about_info(CommandContext& context, const CommandArgs&) {
  Json creates = Json::array();
  Json reads = Json::array();
  for (Format format : kAllFormatsForDisplay) {
    (is_read_only(format) ? reads : creates).push_back(std::string(format_extension(format)));
  }
  const auto notices = notices_path(context.program_folder);
  return Json{
      {"version", kVersion},
      {"arch", "64 bits"},
      {"website", kWebsite},
      {"copyright", kCopyright},
      {"creates", std::move(creates)},
      {"reads", std::move(reads)},
      {"notices", notices ? Json(platform::path_text(*notices)) : Json()},
      {"donate", kDonate},
  };
}

CommandOutcome open_notices(CommandContext& context, const CommandArgs&) {
  const auto notices = notices_path(context.program_folder);
  if (!notices) return std::unexpected(io_error("TERCEROS.txt"));
  // The metadata check reports the system's own error text for a file that cannot be read, before
  // the opener is asked.
  if (auto info = platform::metadata(*notices); !info) {
    return std::unexpected(io_error(info.error().text()));
  }
  if (auto opened = context.opener.open_path(*notices); !opened) {
    return std::unexpected(io_error(opened.error()));
  }
  return Json();
}

CommandOutcome inspect_paths(CommandContext&, const CommandArgs& args) {
  Json infos = Json::array();
  // Duplicates are kept and the input order is kept: one record for each text given.
  for (const std::string& path : args.text_list("paths")) infos.push_back(path_info(path));
  return infos;
}

CommandOutcome suggest_output(CommandContext&, const CommandArgs& args) {
  const std::vector<std::string> inputs = args.text_list("inputs");
  if (inputs.empty()) return Json("");
  const Format format = parse_format(args.optional_text("format").value_or("")).value_or(Format::Zip);
  const std::vector<std::filesystem::path> paths(inputs.begin(), inputs.end());
  return Json(platform::path_text(suggest_output_path(paths, format)));
}

CommandOutcome suggest_output_of_missing(const std::string&) { return Json(""); }

CommandOutcome cancel(CommandContext& context, const CommandArgs&) {
  context.cancel.store(true);
  return Json();
}

CommandOutcome startup_args(CommandContext& context, const CommandArgs&) {
  Json list = Json::array();
  for (const StartupRequest& request : context.startup.take()) list.push_back(to_json(request));
  return list;
}

}  // namespace morvek::app
