// Volume sets: an archive cut into plain consecutive slices named "<archive>.001",
// "<archive>.002", ... Reading joins a set into one cached file first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/progress.h"

namespace morvek {

// Volume `k` of the archive or set at `path`: its file name, '.', and k left-padded with
// zeros to `width` digits (more when k has more). "archivo" stands in for a missing name.
std::filesystem::path volume_path(const std::filesystem::path& path, uint64_t k, size_t width);

// Joins the set that the volume `path` belongs to into one file in the private cache
// ("volumenes/<key>/<set name>") and returns its path. The set is read from volume 1 on,
// with the width of the number the caller gave. A joined file whose key (the given path,
// and every volume's size and modification time) matches is reused without reading.
//
// Errors: Unsupported when `path` is no volume name; PathNotFound (the given path) when
// volume 1 is missing, and (the missing volume's path) when a later volume exists past a
// gap; Io for file errors; Cancelled when `progress` says no. A failure leaves neither the
// temporary file nor a partial file under the final name.
Result<std::filesystem::path> join_volumes(const std::filesystem::path& path,
                                           const ProgressFn& progress = {});

// The volumes present beside `base` whose number has exactly `width` digits (files named
// "<base name>.<width digits>"), sorted by number. Names of another width belong to no set
// of this width (a "copia.zip.20240101" beside copia.zip.001). An unreadable folder gives
// none.
struct ExistingVolume {
  uint64_t number;
  std::filesystem::path path;
};
std::vector<ExistingVolume> existing_volumes(const std::filesystem::path& base, size_t width);

// The volumes present of the set the volume `path` belongs to, of its width; none when
// `path` is no volume name.
std::vector<ExistingVolume> volumes_of_set(const std::filesystem::path& path);

// The first name that shows a volume set under `base` already exists, if any: a volume of
// three digits (the width of every split of fewer than 1,000 volumes), else the volume 1
// of a wider set ("<base>.0001", ...). New archives and splits treat `base` as taken then.
std::optional<std::filesystem::path> existing_volume_set(const std::filesystem::path& base);

// FNV-1a 64 over `bytes`, continuing `hash`.
uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t hash = 0xcbf29ce484222325ULL);

}  // namespace morvek
