#include "core/write/volume_split.h"

#include <algorithm>

#include "core/common/volumes.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

constexpr size_t kBlock = 1024 * 1024;

Result<void> write_volumes(platform::InputFile& in, const std::filesystem::path& archive,
                           uint64_t archive_size, uint64_t size, uint64_t count, size_t width,
                           VolumeList& written, const ProgressFn& progress) {
  std::vector<uint8_t> block(kBlock, 0);
  uint64_t done = 0;
  for (uint64_t k = 1; k <= count; ++k) {
    const auto path = volume_path(archive, k, width);
    auto out = platform::OutputFile::create(path, platform::CreateMode::Exclusive);
    if (!out) return std::unexpected(ArchiveError(out.error().at(platform::path_text(path))));
    written.push_back(path);
    const std::string name = platform::path_text(platform::file_name(path).value_or(""));
    uint64_t in_volume = 0;
    while (in_volume < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - in_volume, kBlock));
      MORVEK_ASSIGN_OR_RETURN(const size_t n, in.read(std::span(block).first(want)));
      if (n == 0) break;
      MORVEK_TRY(out->write(std::span(block).first(n)));
      in_volume += n;
      done += n;
      if (progress && !progress(std::min(done, archive_size), archive_size, name)) {
        return std::unexpected(ArchiveError::cancelled());
      }
    }
    MORVEK_TRY(out->close());
  }
  return {};
}

}  // namespace

size_t volume_number_width(uint64_t count) {
  return std::max<size_t>(3, std::to_string(count).size());
}

Result<VolumeList> split_volumes(const std::filesystem::path& archive, uint64_t volume_size,
                                 const ProgressFn& progress) {
  const uint64_t size = std::max(volume_size, kMinVolumeSize);
  MORVEK_ASSIGN_OR_RETURN(const auto info, platform::metadata(archive, platform::FollowLinks::Yes));
  if (info.size <= size) return VolumeList{archive};

  const uint64_t count = info.size / size + (info.size % size != 0 ? 1 : 0);
  const size_t width = volume_number_width(count);
  // Volumes of an older set under this name would be joined with the new ones.
  if (const auto present = existing_volumes(archive); !present.empty()) {
    return std::unexpected(ArchiveError(
        platform::IoError::from_errno(EEXIST).at(platform::path_text(present.front().path))));
  }

  MORVEK_ASSIGN_OR_RETURN(auto in, platform::real_file_system().open_input(archive));
  VolumeList written;
  if (auto result = write_volumes(in, archive, info.size, size, count, width, written, progress);
      !result) {
    for (const auto& path : written) platform::remove_quietly(path);
    return std::unexpected(result.error());
  }
  in = platform::InputFile();
  MORVEK_TRY(platform::remove_file(archive));
  return written;
}

}  // namespace morvek
