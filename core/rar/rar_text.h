// Names and paths as the UnRAR library takes and gives them. The library works with wide
// strings (32-bit wchar_t here) and converts them to and from the file system's bytes
// itself: a byte that is not UTF-8 travels as U+E000 + byte, with one U+FFFE mark in front
// of the first such byte. RAR 3 names arrive as UTF-16, so characters outside the basic
// plane come as two surrogate halves.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvek {

// `path` as the wide string the library expects: UTF-8 decoded, every other byte mapped
// the library's way, so that the library reaches exactly these bytes again.
std::wstring rar_wide_path(const std::filesystem::path& path);

// A wide string from the library as UTF-8 text: surrogate pairs joined, unpaired halves
// and values beyond U+10FFFF replaced by U+FFFD, mapped bytes restored (and replaced by
// U+FFFD when they do not form UTF-8).
std::string rar_wide_text(std::wstring_view wide);

// An entry's name as Morvek shows and matches it: rar_wide_text with every '\' turned
// into '/'.
std::string rar_entry_name(std::wstring_view wide);

}  // namespace morvek
