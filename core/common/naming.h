// Names Morvek proposes to the user: the archive a compress request writes, the folder an
// archive extracts to, and free variants of taken names. None of these fails or creates
// anything; unique_path and suggest_output_path only ask whether paths exist.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/format.h"

namespace morvek {

// `path` when it is free; otherwise the first free "stem (n).ext" in the same folder,
// n = 2, 3, ... ("copia.tar.gz" -> "copia.tar (2).gz": only the last extension moves). A
// name is taken by anything of that name and by a volume set under it (existing_volume_set:
// big.zip.001 takes big.zip).
std::filesystem::path unique_path(const std::filesystem::path& path);

// The archive path proposed for compressing `selected` (the user's order) to `format`:
// beside the first selected item, named after it (one item) or after its folder (several),
// made free by unique_path. Single-file streams append their suffix to the first item's
// whole name.
std::filesystem::path suggest_output_path(const std::vector<std::filesystem::path>& selected,
                                          Format format);

// A file name without its volume number and archive suffix: "Copia.TAR.GZ" -> "Copia",
// "fotos.zip.001" -> "fotos", "notas.txt.gz" -> "notas.txt", ".zip" -> "".
std::string archive_stem(std::string_view name);

// The folder an archive extracts to: beside it, named by archive_stem; a single-file
// stream extracts into its own folder. Not made unique: an existing folder is merged into.
std::filesystem::path default_extract_dir(const std::filesystem::path& archive);

// A file name split at its last '.': {"informe", ".zip"}; a name without a '.' or whose only
// '.' comes first has no extension ({".profile", ""}). Invalid UTF-8 is replaced.
struct StemAndExtension {
  std::string stem;
  std::string extension;  // with its leading '.', or empty
};
StemAndExtension split_extension(const std::filesystem::path& name);

}  // namespace morvek
