// Cutting a finished archive into numbered volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/progress.h"

namespace morvek {

inline constexpr uint64_t kMinVolumeSize = 1024 * 1024;

// The volumes written, volume 1 first; the archive's own path alone when it fit in one.
using VolumeList = std::vector<std::filesystem::path>;

// Digits in the volume numbers of a set of `count` volumes: those of `count`, at least 3.
size_t volume_number_width(uint64_t count);

// Cuts `archive` into volumes of `volume_size` bytes (at least 1 MiB) named
// "<archive>.001", ... (at least three digits, more for over 999 volumes), then deletes the
// archive. An archive no larger than one volume is left alone.
//
// Errors: Io when the archive cannot be read, when a volume of that name already exists
// (an older set would mix with the new one), or for any write failure; Cancelled when
// `progress` says no. On any failure every volume written is removed and the archive is
// kept, except when only its final deletion fails (then both stay, and Io is returned).
Result<VolumeList> split_volumes(const std::filesystem::path& archive, uint64_t volume_size,
                                 const ProgressFn& progress = {});

}  // namespace morvek
