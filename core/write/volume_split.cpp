#include "core/write/volume_split.h"

#include <algorithm>

#include "core/common/volumes.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"

namespace morvek {
namespace {

constexpr size_t kBlock = 1024 * 1024;

// Writes every volume under its temporary name, closing each once it is full (so one
// file is open at a time).
Result<void> write_volumes(platform::InputFile& in, const std::filesystem::path& base,
                           uint64_t archive_size, uint64_t size, uint64_t count, size_t width,
                           std::vector<platform::StagedOutput>& staged,
                           const ProgressFn& progress) {
  std::vector<uint8_t> block(kBlock, 0);
  uint64_t done = 0;
  for (uint64_t k = 1; k <= count; ++k) {
    auto created = platform::StagedOutput::create(volume_path(base, k, width));
    if (!created) return std::unexpected(ArchiveError(created.error()));
    staged.push_back(std::move(*created));
    platform::StagedOutput& volume = staged.back();
    const std::string name =
        platform::path_text(platform::file_name(volume.final_path()).value_or(""));
    uint64_t in_volume = 0;
    while (in_volume < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - in_volume, kBlock));
      MORVEK_ASSIGN_OR_RETURN(const size_t n, in.read(std::span(block).first(want)));
      if (n == 0) break;
      if (auto written = volume.file().write(std::span(block).first(n)); !written) {
        return std::unexpected(ArchiveError(written.error()));
      }
      in_volume += n;
      done += n;
      if (progress && !progress(std::min(done, archive_size), archive_size, name)) {
        return std::unexpected(ArchiveError::cancelled());
      }
    }
    if (auto closed = volume.file().close(); !closed) return std::unexpected(ArchiveError(closed.error()));
  }
  return {};
}

// Renames the written volumes into place, in order; on a failure the ones already in
// place are removed again (this run made them).
Result<VolumeList> commit_volumes(std::vector<platform::StagedOutput>& staged) {
  VolumeList placed;
  for (platform::StagedOutput& volume : staged) {
    if (auto committed = volume.commit(platform::StagedOutput::Commit::KeepExisting); !committed) {
      for (const auto& path : placed) platform::remove_quietly(path);
      return std::unexpected(ArchiveError(committed.error()));
    }
    placed.push_back(volume.final_path());
  }
  return placed;
}

}  // namespace

size_t volume_number_width(uint64_t count) {
  return std::max<size_t>(3, std::to_string(count).size());
}

Result<VolumeList> split_volumes(const std::filesystem::path& archive, uint64_t volume_size,
                                 const ProgressFn& progress, const std::filesystem::path& base) {
  const uint64_t size = std::max(volume_size, kMinVolumeSize);
  MORVEK_ASSIGN_OR_RETURN(const auto info, platform::metadata(archive, platform::FollowLinks::Yes));
  if (info.size <= size) return VolumeList{archive};

  const uint64_t count = info.size / size + (info.size % size != 0 ? 1 : 0);
  const size_t width = volume_number_width(count);
  // Volumes of an older set under this name would be joined with the new ones.
  if (const auto present = existing_volumes(base, width); !present.empty()) {
    return std::unexpected(ArchiveError(
        platform::IoError::from_errno(EEXIST).at(platform::path_text(present.front().path))));
  }

  MORVEK_ASSIGN_OR_RETURN(auto in, platform::real_file_system().open_input(archive));
  std::vector<platform::StagedOutput> staged;
  MORVEK_TRY(write_volumes(in, base, info.size, size, count, width, staged, progress));
  MORVEK_ASSIGN_OR_RETURN(VolumeList written, commit_volumes(staged));
  in = platform::InputFile();
  MORVEK_TRY(platform::remove_file(archive));
  return written;
}

}  // namespace morvek
