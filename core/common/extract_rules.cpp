#include "core/common/extract_rules.h"

#include <sys/stat.h>

#include <vector>

#include "platform/beneath.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

std::string_view without_trailing_slashes(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = i;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (end > i) parts.push_back(name.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

// Rejects what no rule accepts: NUL, a root or a drive/UNC prefix.
bool is_anchored_or_broken(std::string_view name) {
  return name.find('\0') != std::string_view::npos || name.empty() ||
         is_separator(name.front()) || has_drive_prefix(name);
}

std::filesystem::path join(const std::vector<std::string_view>& parts) {
  std::filesystem::path out;
  for (auto part : parts) out /= std::string(part);
  return out;
}

ArchiveError folder_error(const platform::IoError& error, std::string_view entry_name,
                          const std::filesystem::path& where) {
  if (platform::is_link_refusal(error) || error.code() == ENOTDIR) {
    return ArchiveError::unsafe_entry(std::string(entry_name));
  }
  return ArchiveError(error.at(platform::path_text(where)));
}

}  // namespace

bool entry_wanted(const ExtractMode& mode, std::string_view entry_name) {
  if (mode.kind != ExtractMode::Kind::OneEntry) return true;
  return without_trailing_slashes(entry_name) == without_trailing_slashes(mode.entry_name);
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view entry_name) {
  if (is_anchored_or_broken(entry_name)) return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto part : split_components(entry_name)) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  return join(kept);
}

std::optional<std::filesystem::path> zip_enclosed_path(std::string_view entry_name) {
  if (!entry_name.empty() && is_anchored_or_broken(entry_name)) return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto part : split_components(entry_name)) {
    if (part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return join(kept);
}

std::optional<std::filesystem::path> entry_target(const ExtractMode& mode,
                                                  std::string_view entry_name,
                                                  const std::filesystem::path& relative) {
  switch (mode.kind) {
    case ExtractMode::Kind::Extract:
      return relative.empty() ? mode.destination : mode.destination / relative;
    case ExtractMode::Kind::Test:
      return std::nullopt;
    case ExtractMode::Kind::OneEntry:
      if (entry_wanted(mode, entry_name)) return mode.target;
      return std::nullopt;
  }
  return std::nullopt;
}

Result<void> create_entry_folder(const ExtractMode& mode, std::string_view entry_name,
                                 const std::filesystem::path& relative) {
  const auto target = entry_target(mode, entry_name, relative);
  if (!target) return {};
  if (mode.kind == ExtractMode::Kind::OneEntry) {
    MORVEK_TRY(platform::create_folders(*target));
    return {};
  }
  auto folder = mode.folders->open(mode.destination, relative);
  if (!folder) return std::unexpected(folder_error(folder.error(), entry_name, *target));
  return {};
}

Result<EntryOutput> open_entry_output(const ExtractMode& mode, std::string_view entry_name,
                                      const std::filesystem::path& relative) {
  const auto target = entry_target(mode, entry_name, relative);
  if (!target) return EntryOutput{};
  if (mode.kind == ExtractMode::Kind::OneEntry) {
    if (const auto parent = platform::parent_folder(*target); parent && !parent->empty()) {
      MORVEK_TRY(platform::create_folders(*parent));
    }
    auto file = platform::OutputFile::create(*target, platform::CreateMode::Truncate);
    if (!file) return std::unexpected(ArchiveError(file.error().at(platform::path_text(*target))));
    return EntryOutput(std::move(*file));
  }
  const auto name = platform::file_name(relative);
  if (!name) return std::unexpected(ArchiveError::unsafe_entry(std::string(entry_name)));
  auto folder = mode.folders->open(mode.destination, relative.parent_path());
  if (!folder) return std::unexpected(folder_error(folder.error(), entry_name, *target));
  auto file = platform::create_file_in(**folder, *target, name->native(),
                                       platform::CreateMode::Truncate);
  if (!file) return std::unexpected(folder_error(file.error(), entry_name, *target));
  return EntryOutput(std::move(*file));
}

Result<void> write_entry_output(EntryOutput& output, std::span<const uint8_t> bytes) {
  if (!output) return {};
  MORVEK_TRY(output->write(bytes));
  return {};
}

Result<void> finish_entry_output(EntryOutput& output, std::optional<platform::FileTime> modified) {
  if (!output) return {};
  MORVEK_TRY(output->flush());
  if (modified) {
    const timespec when = platform::unix_from_file_time(*modified);
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ::futimens(output->fd(), times);  // a time that cannot be set is not worth failing over
  }
  MORVEK_TRY(output->close());
  output.reset();
  return {};
}

void abandon_entry_output(EntryOutput& output) {
  if (!output) return;
  const std::filesystem::path path = output->path();
  output->discard();
  platform::remove_quietly(path);
  output.reset();
}

}  // namespace morvek
