// Paths are bytes. These helpers give them as text and take them apart the way the rest
// of Morvek means "file name" and "folder", which std::filesystem does not always match
// (it gives an empty name for "dir/" and ".." for "a/..").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvek::platform {

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart, as the WHATWG decoder does).
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF; surrogates are the
// caller's to replace).
void append_utf8(std::string& out, char32_t c);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// A path's text: its bytes as UTF-8, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The last normal component of `path`, ignoring trailing separators and "." components:
// "a/b.txt" -> "b.txt", "dir/" -> "dir", "a/." -> "a". None for "/", "", "." and any path
// whose last component is "..".
std::optional<std::filesystem::path> file_name(const std::filesystem::path& path);

// The folder that holds the last component: "/a/b" -> "/a", "a" -> "" (no folder part),
// "/a" -> "/". None when the path has no last component to remove ("/", "").
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace morvek::platform
