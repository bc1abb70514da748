/*
 * Answers the read-only listing commands as JSON records. list_archive turns each entry of
 * list_entries into a record through entry_record. suggest_extract_dir runs the same listing and
 * hands it to extract_dir_for, which compares the entries' first components found by
 * first_component. The two _of_missing functions give the answer for a path that names no file,
 * without reading it.
 */
#include "app/list_commands.h"

#include <cerrno>

#include "app/progress_events.h"
#include "core/common/format.h"
#include "core/common/naming.h"
#include "core/common/progress.h"
#include "core/read/extract.h"
#include "platform/path_text.h"

namespace morvek::app {
namespace {

// 1601-01-01 to 1970-01-01 in file time ticks.
constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;

// `modified` is JSON null when the entry has no time. `size_h` is the same size made readable by
// format_size.
Json entry_record(const ArchiveEntryInfo& entry) {
  return Json{
      {"name", entry.name},
      {"size", entry.size},
      {"size_h", format_size(entry.size)},
      {"is_dir", entry.is_dir},
      {"encrypted", entry.encrypted},
      {"modified", entry.modified ? Json(unix_seconds_toward_zero(*entry.modified)) : Json()},
  };
}

// The name's first component with leading '/' and "." components skipped; empty when
// nothing else is left.
std::string_view first_component(std::string_view name) {
  // Each pass strips leading slashes and cuts at the next '/'. A "." component is dropped and the
  // loop goes on. "./proyecto/a" becomes "/proyecto/a" and then gives "proyecto". "./" and "." end
  // as an empty name and give "", so the loop always ends.
  while (true) {
    while (name.starts_with('/')) name.remove_prefix(1);
    const std::string_view component = name.substr(0, name.find('/'));
    if (component != ".") return component;
    name.remove_prefix(component.size());
  }
}

}  // namespace

// The subtraction is done in signed 64 bits before the division, so C++ division truncates toward
// zero. 1.5 s before 1970 gives -1, not -2.
int64_t unix_seconds_toward_zero(platform::FileTime time) {
  return (static_cast<int64_t>(time) - kUnixEpochTicks) /
         static_cast<int64_t>(platform::kFileTimeTicksPerSecond);
}

// The format comes only from the archive's name, apart from the listing, so a listing can succeed
// with an empty `format`.
CommandOutcome list_archive(CommandContext&, const CommandArgs& args) {
  const std::filesystem::path archive = args.text("archive");
  const auto format = detect_format(archive);
  const auto listing = list_entries(archive, args.optional_text("password").value_or(""));
  if (!listing) return std::unexpected(to_command_error(listing.error()));
  Json entries = Json::array();
  for (const ArchiveEntryInfo& entry : listing->entries) entries.push_back(entry_record(entry));
  // The keys stay in this order, since Json keeps insertion order.
  return Json{
      {"entries", std::move(entries)},
      {"needs_password", listing->needs_password},
      {"names_hidden", listing->names_hidden},
      {"format", format ? std::string(format_id(*format)) : std::string()},
  };
}

std::filesystem::path extract_dir_for(const std::filesystem::path& archive,
                                      const ArchiveListing& listing) {
  const std::filesystem::path fallback = default_extract_dir(archive);
  std::optional<std::string_view> candidate;
  for (const ArchiveEntryInfo& entry : listing.entries) {
    const std::string_view name = entry.name;
    // A file at the archive's top level.
    if (!entry.is_dir && name.find('/') == std::string_view::npos) return fallback;
    const std::string_view first = first_component(name);
    if (first.empty()) {
      // "./" is the destination itself; a name of nothing but '/' has no first component.
      const bool only_dots = name.find_first_not_of('/') != std::string_view::npos;
      if (entry.is_dir && only_dots) continue;
      return fallback;
    }
    if (!candidate) {
      candidate = first;
    } else if (*candidate != first) {
      return fallback;
    }
  }
  // No candidate means the listing was empty or held only "./" folders.
  if (!candidate) return fallback;
  const auto format = detect_format(archive);
  if (format && is_single_stream(*format)) return fallback;
  // A bare file name has no parent folder, so the answer is an empty path.
  return platform::parent_folder(archive).value_or(std::filesystem::path());
}

CommandOutcome list_archive_of_missing(const std::string& archive) {
  const std::filesystem::path path(archive);
  // The check is on the name only. A name with no known format gives the unsupported error; any
  // other name gives a not-found I/O error.
  if (!detect_format(path)) {
    return std::unexpected(to_command_error(ArchiveError::unsupported(platform::path_text(path))));
  }
  return std::unexpected(to_command_error(ArchiveError(platform::IoError::from_errno(ENOENT))));
}

CommandOutcome suggest_extract_dir_of_missing(const std::string& archive) {
  return Json(platform::path_text(default_extract_dir(archive)));
}

CommandOutcome suggest_extract_dir(CommandContext&, const CommandArgs& args) {
  const std::filesystem::path archive = args.text("archive");
  const auto listing = list_entries(archive, args.optional_text("password").value_or(""));
  // Any listing failure, such as a broken or missing archive, still answers the default folder, so
  // this command never fails.
  if (!listing) return Json(platform::path_text(default_extract_dir(archive)));
  return Json(platform::path_text(extract_dir_for(archive, *listing)));
}

}  // namespace morvek::app
