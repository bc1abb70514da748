// Files shipped beside the program: where the running program lives, its resources and
// its licence notices.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvek::app {

// The folder of the running program's file; none when it cannot be told.
std::optional<std::filesystem::path> program_folder();

// `name` in the "resources" sub-folder of `folder`, else in `folder` itself: the first one
// that is a regular file; none when neither is or there is no folder.
std::optional<std::filesystem::path> resource_path(
    const std::optional<std::filesystem::path>& folder, std::string_view name);

// "TERCEROS.txt" in `folder`, else "TERCEROS.md", when it is a regular file; the
// "resources" sub-folder is not searched.
std::optional<std::filesystem::path> notices_path(
    const std::optional<std::filesystem::path>& folder);

}  // namespace morvek::app
