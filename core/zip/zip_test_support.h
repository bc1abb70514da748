// Helpers for the zip tests: reading whole entries and finding them by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/archive_error.h"
#include "core/zip/zip_reader.h"

namespace morvek::zip::testing {

// The whole content of an entry, or the first error.
Result<std::string> read_entry(const ZipArchive& archive, size_t index,
                               std::optional<std::string_view> password = std::nullopt);

// The index of the entry with this name; none when there is none.
std::optional<size_t> find_entry(const ZipArchive& archive, std::string_view name);

}  // namespace morvek::zip::testing
