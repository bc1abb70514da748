/*
 * Finds the program's folder through the /proc/self/exe link and picks, from fixed candidate paths
 * in that folder, the first one that names a regular file, for resources and for licence notices.
 */
#include "app/program_files.h"

#include <array>
#include <span>
#include <system_error>

#include "platform/file_system.h"

namespace morvek::app {
namespace {

bool names_regular_file(const std::filesystem::path& path) {
  auto info = platform::metadata(path);
  // A path whose metadata cannot be read counts as not a regular file, as does a folder or any
  // other type.
  return info && info->type == platform::FileType::Regular;
}

std::optional<std::filesystem::path> first_regular_file(
    std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> program_folder() {
  std::error_code error;
  // The link names the executable itself; a failed read yields none.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

std::optional<std::filesystem::path> resource_path(
    const std::optional<std::filesystem::path>& folder, std::string_view name) {
  if (!folder) return std::nullopt;
  // Order sets precedence: for "x", folder/resources/x wins over folder/x when both are regular
  // files.
  const std::array candidates = {*folder / "resources" / name, *folder / name};
  return first_regular_file(candidates);
}

std::optional<std::filesystem::path> notices_path(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  // The .txt notice wins over the .md one when both exist.
  const std::array candidates = {*folder / "TERCEROS.txt", *folder / "TERCEROS.md"};
  return first_regular_file(candidates);
}

}  // namespace morvek::app
