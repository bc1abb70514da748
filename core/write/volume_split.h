// Cutting a finished archive into numbered volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "platform/beneath.h"

namespace morvek {

inline constexpr uint64_t kMinVolumeSize = 1024 * 1024;

// The volumes written, volume 1 first.
using VolumeList = std::vector<std::filesystem::path>;

// Digits in the volume numbers of a set of `count` volumes: those of `count`, at least 3.
size_t volume_number_width(uint64_t count);

// Cuts the archive open as `archive_fd` (read only at offsets, so its position stays)
// into volumes of `volume_size` bytes (at least 1 MiB) named after `base`: "<base>.001",
// ... (at least three digits, more for over 999 volumes), created through `folder`, the
// folder of `base`, held open: the archive is never reached by a name, and is left as it
// is. The list is empty when the archive fits in one volume (then nothing is written).
// Every volume is written under a temporary name beside its final one; once all are
// complete they are renamed into place, never over a file made meanwhile.
//
// Errors: Io when the archive cannot be read, when a volume of that width already exists
// under `base` (an older set would mix with the new one; checked before anything is
// written), or for any write failure; Cancelled when `progress` says no. On any failure
// no volume and no temporary file stays.
Result<VolumeList> split_open_archive(int archive_fd, const platform::SharedFolder& folder,
                                      const std::filesystem::path& base, uint64_t volume_size,
                                      const ProgressFn& progress);

}  // namespace morvek
