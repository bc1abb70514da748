/*
 * Proposes names for new archives and extraction folders from the selected paths or the archive's
 * name. unique_path asks is_taken, which checks both the path and any volume set under it, and
 * numbers ' (n)' before the last extension until a name is free. suggest_output_path builds a base
 * name and hands it to unique_path. default_extract_dir uses detect_format and archive_stem and
 * never checks the disk.
 */
#include "core/common/naming.h"

#include "core/common/volumes.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

bool path_exists(const std::filesystem::path& path) {
  // Any metadata result counts as existing, whatever its type; a lookup that fails for any reason
  // counts as free.
  return platform::metadata(path, platform::FollowLinks::Yes).has_value();
}

// A name is taken by a file of that name and by volumes of a set under it: a new archive
// there could be split into volumes that mix with the older ones.
bool is_taken(const std::filesystem::path& path) {
  return path_exists(path) || existing_volume_set(path).has_value();
}

// `folder` joined with `name`; just `name` when there is no folder.
std::filesystem::path join(const std::filesystem::path& folder, const std::filesystem::path& name) {
  // Empty pieces are skipped so a bare name stays relative instead of gaining a separator.
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return folder / name;
}

// The folder that holds `path`; a root holds itself.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  if (auto parent = platform::parent_folder(path)) return *parent;
  return path;
}

}  // namespace

StemAndExtension split_extension(const std::filesystem::path& name) {
  std::string text = platform::path_text(name);
  const size_t dot = text.rfind('.');
  // A dot at position 0 keeps '.profile' whole as its stem.
  if (dot == std::string::npos || dot == 0) return {std::move(text), {}};
  return {text.substr(0, dot), text.substr(dot)};
}

std::filesystem::path unique_path(const std::filesystem::path& path) {
  if (!is_taken(path)) return path;
  const auto name = platform::file_name(path);
  // Only the file name is split, so dots in folder names never move the number.
  const auto parts = split_extension(name ? *name : path);
  const std::filesystem::path folder = folder_of(path);
  // Counts up from 2 with no bound: with 'informe.zip' through 'informe (3).zip' taken, the result
  // is 'informe (4).zip'.
  for (uint64_t n = 2;; ++n) {
    std::filesystem::path candidate =
        join(folder, parts.stem + " (" + std::to_string(n) + ")" + parts.extension);
    if (!is_taken(candidate)) return candidate;
  }
}

std::filesystem::path suggest_output_path(const std::vector<std::filesystem::path>& selected,
                                          Format format) {
  // A single stream holds one file, so the first item alone names the output and keeps its whole
  // name: 'informe.pdf' becomes 'informe.pdf.gz'.
  if (is_single_stream(format) && !selected.empty()) {
    const auto& first = selected.front();
    const auto name = platform::file_name(first);
    std::string file = name ? name->native() : std::string("archivo");
    file += '.';
    file += format_extension(format);
    return unique_path(join(folder_of(first), file));
  }

  std::string base;
  if (selected.empty()) {
    base = "archivos";
  } else if (selected.size() == 1) {
    const auto& only = selected.front();
    const auto name = platform::file_name(only);
    if (!name) {
      base = "archivo";
    } else {
      const auto info = platform::metadata(only, platform::FollowLinks::Yes);
      const bool is_folder = info && info->type == platform::FileType::Directory;
      // A folder keeps its dots ('mis.datos.zip'). A file, or a path whose metadata cannot be
      // read, loses its last extension.
      base = is_folder ? name->native() : split_extension(*name).stem;
    }
  } else {
    const auto parent = platform::parent_folder(selected.front());
    const auto parent_name = parent ? platform::file_name(*parent) : std::nullopt;
    // At a root the parent has no file name, so 'archivos' is used.
    base = parent_name ? parent_name->native() : std::string("archivos");
  }
  base += '.';
  base += format_extension(format);
  // With nothing selected there is no folder, and the name stays relative.
  if (selected.empty()) return unique_path(base);
  return unique_path(join(folder_of(selected.front()), base));
}

std::string archive_stem(std::string_view name) {
  const std::string_view without_volume = strip_volume_number(name);
  const std::string lower = platform::ascii_lower(without_volume);
  if (auto match = match_suffix(lower)) {
    // The length is measured on the lowered copy but cut from the original, so 'Copia.TAR.GZ'
    // gives 'Copia' with its case kept.
    return std::string(without_volume.substr(0, without_volume.size() - match->length));
  }
  return std::string(without_volume);
}

std::filesystem::path default_extract_dir(const std::filesystem::path& archive) {
  const std::filesystem::path folder = folder_of(archive);
  const auto name = platform::file_name(archive);
  if (!name) return join(folder, "extraido");
  const auto format = detect_format(archive);
  // A single stream unpacks to one file, so it goes straight into the archive's folder.
  if (format && is_single_stream(*format)) return folder;
  if (format) return join(folder, archive_stem(platform::path_text(*name)));
  // An unrecognized name drops only its last extension: 'raro.dat' extracts to 'raro'.
  return join(folder, split_extension(*name).stem);
}

}  // namespace morvek
