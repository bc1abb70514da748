#include "core/read/extract.h"

#include <memory>
#include <vector>

#include "core/common/format.h"
#include "core/common/volumes.h"
#include "core/zip/zip_extract.h"
#include "core/rar/rar_extract.h"
#include "core/rar/rar_listing.h"
#include "core/sevenzip/sevenzip_extract.h"
#include "core/tar/tar_extract.h"
#include "core/tar/tar_listing.h"
#include "platform/beneath.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

using ExtractBranch = Result<OperationStats> (*)(const std::filesystem::path&, const ExtractMode&,
                                                 std::string_view, const ProgressFn&);
using ListBranch = Result<ArchiveListing> (*)(const std::filesystem::path&, std::string_view);

Result<ArchiveListing> list_zip_branch(const std::filesystem::path& archive, std::string_view) {
  return list_zip(archive);
}

struct Branch {
  Format format;
  ExtractBranch extract;
  ListBranch list;
};

// The readers, one row per format.
constexpr Branch kBranches[] = {
    {Format::Zip, extract_zip, list_zip_branch},
    {Format::SevenZip, sevenzip::extract_7z, sevenzip::list_7z},
    {Format::Rar, extract_rar, list_rar},
    {Format::Tar, extract_tar, list_tar},
    {Format::TarGz, extract_tar, list_tar},
    {Format::TarXz, extract_tar, list_tar},
    {Format::TarBz2, extract_tar, list_tar},
    {Format::TarZst, extract_tar, list_tar},
    {Format::Gz, extract_single_stream, list_single_stream},
    {Format::Xz, extract_single_stream, list_single_stream},
    {Format::Bz2, extract_single_stream, list_single_stream},
    {Format::Zst, extract_single_stream, list_single_stream},
};

const Branch* branch_for(Format format) {
  for (const Branch& branch : kBranches) {
    if (branch.format == format) return &branch;
  }
  return nullptr;
}

ArchiveError no_reader(Format format) {
  return ArchiveError::unsupported(std::string(format_extension(format)));
}

// The file to read: a volume set is joined first.
Result<std::filesystem::path> joined_if_volume(const std::filesystem::path& archive,
                                               const ProgressFn& progress) {
  if (volume_set_base(archive)) return join_volumes(archive, progress);
  return archive;
}

// Reading blocks on a FIFO and has effects on a device: only regular files are read as
// archives. A path that cannot be looked at is left to the reader, which reports it.
Result<void> refuse_special_file(const std::filesystem::path& archive) {
  const auto info = platform::metadata(archive, platform::FollowLinks::Yes);
  if (info && info->type != platform::FileType::Regular) {
    return std::unexpected(ArchiveError(platform::not_a_regular_file(archive)));
  }
  return {};
}

// The files a run reads: the archive as given, the other volumes of its set and the
// joined copy that is actually read.
std::vector<platform::FileIdentity> files_read(const std::filesystem::path& archive,
                                               const std::filesystem::path& source) {
  std::vector<std::filesystem::path> paths = {archive, source};
  for (const ExistingVolume& volume : volumes_of_set(archive)) paths.push_back(volume.path);
  std::vector<platform::FileIdentity> identities;
  for (const auto& path : paths) {
    if (const auto identity = platform::identity_of(path)) identities.push_back(*identity);
  }
  return identities;
}

// The run once the destination is there: the volume join, then the format's reader.
// `folders` is the run's own cache: folders held open by an earlier run of the same mode
// may have been removed since, and the folders this run makes are its to take away.
Result<OperationStats> read_archive(const std::filesystem::path& archive, Format format,
                                    const ExtractMode& mode, std::string_view password,
                                    const ProgressFn& progress,
                                    std::shared_ptr<platform::FolderCache> folders) {
  MORVEK_ASSIGN_OR_RETURN(const auto source, joined_if_volume(archive, progress));

  const Branch* branch = branch_for(format);
  if (branch == nullptr) return std::unexpected(no_reader(format));
  ExtractMode run_mode = mode;
  run_mode.read_files = files_read(archive, source);
  run_mode.folders = std::move(folders);
  MORVEK_ASSIGN_OR_RETURN(OperationStats stats,
                          branch->extract(source, run_mode, password, progress));
  if (stats.output.empty()) {
    switch (mode.kind) {
      case ExtractMode::Kind::Extract: stats.output = mode.destination; break;
      case ExtractMode::Kind::OneEntry: stats.output = mode.target; break;
      case ExtractMode::Kind::Test: stats.output = source; break;
    }
  }
  return stats;
}

}  // namespace

Result<OperationStats> extract_archive(const std::filesystem::path& archive,
                                       const ExtractMode& mode, std::string_view password,
                                       const ProgressFn& progress) {
  const auto format = detect_format(archive);
  if (!format) return std::unexpected(ArchiveError::unsupported(platform::path_text(archive)));
  const auto info = platform::metadata(archive, platform::FollowLinks::Yes);
  if (!info || info->type == platform::FileType::Directory) {
    return std::unexpected(ArchiveError::path_not_found(archive));
  }
  if (info->type != platform::FileType::Regular) {
    return std::unexpected(ArchiveError(platform::not_a_regular_file(archive)));
  }
  // The destination is held open from the moment it is made: nothing reaches it by its
  // path again.
  auto folders = std::make_shared<platform::FolderCache>();
  if (mode.kind == ExtractMode::Kind::Extract) {
    if (auto made = folders->open(mode.destination, {}); !made) {
      return std::unexpected(ArchiveError(made.error()));
    }
  } else if (mode.kind == ExtractMode::Kind::OneEntry && mode.target_folder) {
    // The caller's own cache: it may take away what the run made after a run that
    // succeeded (FolderCache::remove_made).
    folders = mode.folders;
    folders->adopt_root(target_folder_of(mode), mode.target_folder);
  }
  auto stats = read_archive(archive, *format, mode, password, progress, folders);
  // A failed or cancelled run leaves no empty folder of its own making, for the
  // destination or for entries; one that holds finished entries stays with them, and so
  // do the folders above it.
  if (!stats) folders->remove_made();
  return stats;
}

Result<ArchiveListing> list_entries(const std::filesystem::path& archive,
                                    std::string_view password) {
  const auto format = detect_format(archive);
  if (!format) return std::unexpected(ArchiveError::unsupported(platform::path_text(archive)));
  MORVEK_TRY(refuse_special_file(archive));
  MORVEK_ASSIGN_OR_RETURN(const auto source, joined_if_volume(archive, {}));
  const Branch* branch = branch_for(*format);
  if (branch == nullptr) return std::unexpected(no_reader(*format));
  return branch->list(source, password);
}

}  // namespace morvek
