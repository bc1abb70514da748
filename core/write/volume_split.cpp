/*
 * Cuts an archive held open by descriptor into fixed-size numbered volumes. split_open_archive
 * rounds the volume size up to the minimum, returns early when the archive fits in one volume, and
 * refuses when volumes of the same width already exist. write_volumes then copies consecutive
 * slices with pread into staged files, one open at a time, and commit_volumes renames them into
 * place in order. The staged vector is filled by writing and consumed by committing, so committing
 * needs all volumes fully written and closed.
 */
#include "core/write/volume_split.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/common/volumes.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"

namespace morvek {
namespace {

// Equal to kMinVolumeSize, so a minimum-size volume is copied in one block.
constexpr size_t kBlock = 1024 * 1024;

// Up to out.size() bytes of `fd` at `offset`; fewer only at its end.
std::expected<size_t, platform::IoError> read_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // pread reads at an explicit offset and leaves the descriptor's position as the caller had it.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // An interrupted call is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::IoError::from_errno(errno));
    // End of file: returns the shorter count read so far.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes every volume under its temporary name, closing each once it is full (so one
// file is open at a time).
Result<void> write_volumes(int archive_fd, const platform::SharedFolder& folder,
                           const std::filesystem::path& base, uint64_t archive_size, uint64_t size,
                           uint64_t count, size_t width, std::vector<platform::StagedOutput>& staged,
                           const ProgressFn& progress) {
  std::vector<uint8_t> block(kBlock, 0);
  uint64_t done = 0;
  for (uint64_t k = 1; k <= count; ++k) {
    auto created = platform::StagedOutput::create_in(folder, volume_path(base, k, width));
    if (!created) return std::unexpected(ArchiveError(created.error()));
    // Added before any write, so a failure part way still leaves this volume in staged.
    staged.push_back(std::move(*created));
    platform::StagedOutput& volume = staged.back();
    const std::string name =
        platform::path_text(platform::file_name(volume.final_path()).value_or(""));
    uint64_t in_volume = 0;
    // The last volume stops when a read returns 0, so it holds only the remainder; for example,
    // with a 2.5 MiB archive and 1 MiB volumes, the third gets 0.5 MiB.
    while (in_volume < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - in_volume, kBlock));
      MORVEK_ASSIGN_OR_RETURN(const size_t n, read_at(archive_fd, done, std::span(block).first(want)));
      if (n == 0) break;
      if (auto written = volume.file().write(std::span(block).first(n)); !written) {
        return std::unexpected(ArchiveError(written.error()));
      }
      in_volume += n;
      done += n;
      // Progress comes after each block, under the volume's final file name; done is clamped so it
      // never reports past archive_size.
      if (progress && !progress(std::min(done, archive_size), archive_size, name)) {
        return std::unexpected(ArchiveError::cancelled());
      }
    }
    if (auto closed = volume.file().close(); !closed) return std::unexpected(ArchiveError(closed.error()));
  }
  return {};
}

// Renames the written volumes into place, in order; on a failure the ones already in
// place are removed again (this run made them, and only while their names still hold
// them).
Result<VolumeList> commit_volumes(const platform::SharedFolder& folder,
                                  std::vector<platform::StagedOutput>& staged) {
  VolumeList placed;
  std::vector<platform::TemporaryFileRecord> records;
  for (platform::StagedOutput& volume : staged) {
    const int fd = volume.temporary().descriptor();
    struct stat st{};
    // Device and inode are taken before the rename. If fstat fails, the volume is still committed
    // but gets no record, so a later failure cannot remove it.
    const bool known = ::fstat(fd, &st) == 0;
    if (auto committed = volume.commit(platform::StagedOutput::Commit::KeepExisting); !committed) {
      // Only the volumes already renamed are undone, through remove_if_ours with their recorded
      // identity.
      for (const auto& record : records) platform::remove_if_ours(record);
      return std::unexpected(ArchiveError(committed.error()));
    }
    const std::string name = platform::file_name(volume.final_path())->native();
    if (known) records.push_back({volume.final_path(), folder, name, {st.st_dev, st.st_ino}});
    placed.push_back(volume.final_path());
  }
  return placed;
}

}  // namespace

size_t volume_number_width(uint64_t count) {
  // For example, 12 volumes use 3 digits and 1000 use 4.
  return std::max<size_t>(3, std::to_string(count).size());
}

Result<VolumeList> split_open_archive(int archive_fd, const platform::SharedFolder& folder,
                                      const std::filesystem::path& base, uint64_t volume_size,
                                      const ProgressFn& progress) {
  const uint64_t size = std::max(volume_size, kMinVolumeSize);
  struct stat st{};
  if (::fstat(archive_fd, &st) != 0) {
    return std::unexpected(ArchiveError(platform::IoError::from_errno_at(errno, platform::path_text(base))));
  }
  const auto archive_size = static_cast<uint64_t>(st.st_size);
  // An archive no larger than one volume gives an empty list, and nothing is written.
  if (archive_size <= size) return VolumeList{};

  // Ceiling division: a 2.5 MiB archive in 1 MiB volumes gives 2 + 1 = 3.
  const uint64_t count = archive_size / size + (archive_size % size != 0 ? 1 : 0);
  const size_t width = volume_number_width(count);
  // Volumes of an older set under this name would be joined with the new ones.
  if (const auto present = existing_volumes(base, width); !present.empty()) {
    return std::unexpected(ArchiveError(
        platform::IoError::from_errno(EEXIST).at(platform::path_text(present.front().path))));
  }
  std::vector<platform::StagedOutput> staged;
  MORVEK_TRY(write_volumes(archive_fd, folder, base, archive_size, size, count, width, staged, progress));
  return commit_volumes(folder, staged);
}

}  // namespace morvek
