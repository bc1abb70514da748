/*
 * Turns archive entry names into relative paths and maps each to a target by mode. It opens
 * folders and files through mode.folders, relative to the destination or the target's folder, and
 * not by full path. An EntryOutput is an optional PendingFile: it is empty in Test mode and for
 * unwanted entries, and each write, skip, size and copy helper then succeeds doing nothing. The
 * expected order is open_entry_output, then writes, then written_entry if needed, then
 * finish_entry_output or abandon_entry_output. A link refusal below the destination becomes
 * unsafe_entry naming the entry; other failures stay I/O errors naming a path.
 */
#include "core/common/extract_rules.h"

#include <sys/stat.h>

#include <vector>

#include "platform/beneath.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

// A failure of an entry's output file, naming the file the user will find.
ArchiveError output_failure(const EntryOutput& output, const platform::IoError& error) {
  // The message names the pending file's path, not the entry name.
  return ArchiveError(error.at(platform::path_text(output->path())));
}

std::string_view without_trailing_slashes(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view name) {
  // Only an ASCII letter followed by ':' counts; "C:x" and "c:\\x" are both caught whatever
  // follows.
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Uses <= so the last component after the final separator is taken. Empty pieces are dropped by
  // end > i. Example "a//b/": pushes "a", skips at 2, pushes "b", skips at 5, and stops at i = 6.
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
  // A UNC name such as "\\\\srv" starts with a separator, so the leading-separator test covers it.
  // This is checked on the raw name, because splitting would drop the leading separator.
  return name.find('\0') != std::string_view::npos || name.empty() ||
         is_separator(name.front()) || has_drive_prefix(name);
}

std::filesystem::path join(const std::vector<std::string_view>& parts) {
  std::filesystem::path out;
  // Parts hold no separators, so appending one cannot re-root the path.
  for (auto part : parts) out /= std::string(part);
  return out;
}

// A link met below the destination is the archive trying to leave it; anything else is
// an input/output failure, which names its path already.
ArchiveError folder_error(const platform::IoError& error, std::string_view entry_name) {
  // Reports the entry name, which is what the archive supplied.
  if (platform::is_link_refusal(error)) return ArchiveError::unsafe_entry(std::string(entry_name));
  return ArchiveError(error);
}

// A OneEntry target's folder and its name in it (empty when the target names none).
struct TargetPlace {
  std::filesystem::path folder;
  std::filesystem::path name;
};

TargetPlace target_place(const ExtractMode& mode) {
  const auto name = platform::file_name(mode.target);
  // A target with no file name yields an empty name; open_entry_output then refuses it.
  return {target_folder_of(mode), name ? *name : std::filesystem::path()};
}

}  // namespace

std::filesystem::path target_folder_of(const ExtractMode& mode) {
  const auto parent = platform::parent_folder(mode.target);
  // A bare file name such as "out.txt" has an empty parent, which becomes ".".
  return parent && !parent->empty() ? *parent : std::filesystem::path(".");
}

bool entry_wanted(const ExtractMode& mode, std::string_view entry_name) {
  if (mode.kind != ExtractMode::Kind::OneEntry) return true;
  // A plain byte comparison: "Docs" does not match "docs".
  return without_trailing_slashes(entry_name) == without_trailing_slashes(mode.entry_name);
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view entry_name) {
  if (is_anchored_or_broken(entry_name)) return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto part : split_components(entry_name)) {
    if (part == ".") continue;
    // Refuses every "..", even one that would stay inside ("a/../x").
    if (part == "..") return std::nullopt;
    kept.push_back(part);
  }
  // "." or "./" leaves no component, which would name the destination itself, so it is refused.
  if (kept.empty()) return std::nullopt;
  return join(kept);
}

std::optional<std::filesystem::path> zip_enclosed_path(std::string_view entry_name) {
  // An empty name is allowed here and resolves to the destination; non-empty names get the same
  // anchor checks.
  if (!entry_name.empty() && is_anchored_or_broken(entry_name)) return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto part : split_components(entry_name)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to pop would climb above the top. For "a/../../x": push a, pop
      // it, then meet ".." on an empty list, giving none.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  // May be empty: "a/.." gives "".
  return join(kept);
}

std::optional<std::filesystem::path> entry_target(const ExtractMode& mode,
                                                  std::string_view entry_name,
                                                  const std::filesystem::path& relative) {
  switch (mode.kind) {
    case ExtractMode::Kind::Extract:
      // An empty relative maps to the destination itself, because destination / "" would add a
      // trailing separator.
      return relative.empty() ? mode.destination : mode.destination / relative;
    case ExtractMode::Kind::Test:
      return std::nullopt;
    case ExtractMode::Kind::OneEntry:
      // Only the entry name decides; relative plays no part in OneEntry.
      if (entry_wanted(mode, entry_name)) return mode.target;
      return std::nullopt;
  }
  return std::nullopt;
}

Result<void> create_entry_folder(const ExtractMode& mode, std::string_view entry_name,
                                 const std::filesystem::path& relative) {
  const auto target = entry_target(mode, entry_name, relative);
  // With no target (Test mode or an unwanted entry), the call succeeds without touching the disk.
  if (!target) return {};
  if (mode.kind == ExtractMode::Kind::OneEntry) {
    // The target is the caller's choice: a link there is not the archive's doing.
    const TargetPlace place = target_place(mode);
    // The error is not passed through folder_error, so a link here stays an I/O error, not
    // unsafe_entry.
    auto folder = mode.folders->open(place.folder, place.name);
    if (!folder) return std::unexpected(ArchiveError(folder.error()));
    return {};
  }
  auto folder = mode.folders->open(mode.destination, relative);
  if (!folder) return std::unexpected(folder_error(folder.error(), entry_name));
  return {};
}

Result<EntryOutput> open_entry_output(const ExtractMode& mode, std::string_view entry_name,
                                      const std::filesystem::path& relative) {
  const auto target = entry_target(mode, entry_name, relative);
  if (!target) return EntryOutput{};
  if (mode.kind == ExtractMode::Kind::OneEntry) {
    const TargetPlace place = target_place(mode);
    // A target with no file name cannot be written as a file, so this fails with EISDIR naming the
    // target.
    if (place.name.empty()) {
      return std::unexpected(ArchiveError(platform::IoError::from_errno(EISDIR).at(platform::path_text(*target))));
    }
    auto folder = mode.folders->open(place.folder, {});
    if (!folder) return std::unexpected(ArchiveError(folder.error()));
    // PendingFile gets the open folder, the full target for messages, the plain name to create in
    // that folder, and read_files so it does not write over an input.
    auto file = platform::PendingFile::create(std::move(*folder), *target, place.name.native(),
                                              mode.read_files);
    if (!file) return std::unexpected(ArchiveError(file.error()));
    return EntryOutput(std::move(*file));
  }
  const auto name = platform::file_name(relative);
  // A relative with no final name cannot be created as a file.
  if (!name) return std::unexpected(ArchiveError::unsafe_entry(std::string(entry_name)));
  // The parent of "a/b.txt" is folder "a" below the destination; "b.txt" has an empty parent,
  // which is the destination itself.
  auto folder = mode.folders->open(mode.destination, relative.parent_path());
  if (!folder) return std::unexpected(folder_error(folder.error(), entry_name));
  auto file = platform::PendingFile::create(std::move(*folder), *target, name->native(), mode.read_files);
  // File errors also go through folder_error, so a link standing in the file's place becomes
  // unsafe_entry.
  if (!file) return std::unexpected(folder_error(file.error(), entry_name));
  return EntryOutput(std::move(*file));
}

std::optional<WrittenEntry> written_entry(const ExtractMode& mode, const EntryOutput& output,
                                          const std::filesystem::path& relative) {
  if (!output) return std::nullopt;
  const std::filesystem::path in_folder =
      mode.kind == ExtractMode::Kind::OneEntry ? target_place(mode).name : relative;
  return WrittenEntry{in_folder, output->identity(), output->handle(),
                      output->path()};
}

Result<platform::InputFile> open_written_entry(const ExtractMode& mode, const WrittenEntry& written) {
  const std::filesystem::path folder =
      mode.kind == ExtractMode::Kind::OneEntry ? target_folder_of(mode) : mode.destination;
  // Passes the identity and handle recorded at writing, so the file is found through the run's
  // folders together with what it was.
  auto file = mode.folders->open_file(folder, written.relative, written.identity, written.handle,
                                      written.path);
  if (!file) return std::unexpected(ArchiveError(file.error()));
  return std::move(*file);
}

Result<void> write_entry_output(EntryOutput& output, std::span<const uint8_t> bytes) {
  if (!output) return {};
  if (auto written = output->file().write(bytes); !written) {
    return std::unexpected(output_failure(output, written.error()));
  }
  return {};
}

Result<void> skip_entry_output(EntryOutput& output, uint64_t count) {
  if (!output) return {};
  if (auto skipped = output->file().skip(count); !skipped) {
    return std::unexpected(output_failure(output, skipped.error()));
  }
  return {};
}

Result<void> size_entry_output(EntryOutput& output, uint64_t size) {
  if (!output) return {};
  if (auto sized = output->file().set_length(size); !sized) {
    return std::unexpected(output_failure(output, sized.error()));
  }
  return {};
}

Result<uint64_t> copy_into_entry_output(EntryOutput& output, platform::InputFile& source,
                                        uint64_t offset, uint64_t count) {
  // Answers the full count as if copied, so callers advance their offsets the same way in Test
  // mode.
  if (!output) return count;
  auto copied = output->file().copy_from(source, offset, count);
  if (!copied) return std::unexpected(output_failure(output, copied.error()));
  return *copied;
}

Result<void> finish_entry_output(EntryOutput& output, std::optional<platform::FileTime> modified) {
  if (!output) return {};
  if (auto flushed = output->file().flush(); !flushed) {
    // The error is built before abandoning, because output_failure reads the path from the output
    // that abandon resets.
    const ArchiveError error = output_failure(output, flushed.error());
    abandon_entry_output(output);
    return std::unexpected(error);
  }
  if (modified) {
    const timespec when = platform::unix_from_file_time(*modified);
    // UTIME_OMIT leaves the access time unchanged; the second element sets the modification time
    // on the open descriptor before the commit.
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ::futimens(output->file().fd(), times);  // a time that cannot be set is not worth failing over
  }
  auto committed = output->commit();
  // Reset whether or not the commit succeeded, so later calls with this output do nothing.
  output.reset();
  if (!committed) return std::unexpected(ArchiveError(committed.error()));
  return {};
}

void abandon_entry_output(EntryOutput& output) {
  if (!output) return;
  output->abandon();
  // Resetting makes a second abandon or finish a no-op.
  output.reset();
}

}  // namespace morvek
