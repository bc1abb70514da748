#include "core/read/extract.h"

#include "core/common/format.h"
#include "core/common/volumes.h"
#include "core/zip/zip_extract.h"
#include "core/rar/rar_extract.h"
#include "core/rar/rar_listing.h"
#include "core/sevenzip/sevenzip_extract.h"
#include "core/tar/tar_extract.h"
#include "core/tar/tar_listing.h"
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
  if (mode.kind == ExtractMode::Kind::Extract) MORVEK_TRY(platform::create_folders(mode.destination));
  MORVEK_ASSIGN_OR_RETURN(const auto source, joined_if_volume(archive, progress));

  const Branch* branch = branch_for(*format);
  if (branch == nullptr) return std::unexpected(no_reader(*format));
  MORVEK_ASSIGN_OR_RETURN(OperationStats stats, branch->extract(source, mode, password, progress));
  if (stats.output.empty()) {
    switch (mode.kind) {
      case ExtractMode::Kind::Extract: stats.output = mode.destination; break;
      case ExtractMode::Kind::OneEntry: stats.output = mode.target; break;
      case ExtractMode::Kind::Test: stats.output = source; break;
    }
  }
  return stats;
}

Result<ArchiveListing> list_entries(const std::filesystem::path& archive,
                                    std::string_view password) {
  const auto format = detect_format(archive);
  if (!format) return std::unexpected(ArchiveError::unsupported(platform::path_text(archive)));
  MORVEK_ASSIGN_OR_RETURN(const auto source, joined_if_volume(archive, {}));
  const Branch* branch = branch_for(*format);
  if (branch == nullptr) return std::unexpected(no_reader(*format));
  return branch->list(source, password);
}

}  // namespace morvek
