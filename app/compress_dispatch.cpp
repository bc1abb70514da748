#include "app/compress_dispatch.h"

#include <system_error>

#include "core/common/volumes.h"
#include "core/write/inputs.h"
#include "core/write/sevenzip_writer.h"
#include "core/write/stream_writer.h"
#include "core/write/tar_writer.h"
#include "core/write/volume_split.h"
#include "core/write/zip_writer.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"

namespace morvek::app {
namespace {

// The path with links and "."/".." resolved as far as it exists, so that two spellings of
// one file compare equal.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path.lexically_normal();
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

// True when `inner` is `folder` itself or lies below it, component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  auto at = inner.begin();
  for (const auto& component : folder) {
    if (component.empty()) continue;  // a trailing separator
    if (at == inner.end() || *at != component) return false;
    ++at;
  }
  return true;
}

// An output that is an input (the same file under any name: a hard link, a link, another
// spelling) or would be read as part of a selected folder is refused up front.
Result<void> check_output_is_no_input(const CompressRequest& request) {
  const std::filesystem::path output = resolved(request.output);
  for (const std::filesystem::path& input : request.inputs) {
    const auto info = platform::metadata(input);
    const bool is_folder = info && info->type == platform::FileType::Directory;
    if (platform::is_same_file(request.output, input) ||
        (is_folder && is_within(output, resolved(input)))) {
      return std::unexpected(ArchiveError(
          platform::IoError::custom(platform::IoErrorKind::Other,
                                    "el archivo de salida es una de las entradas o está "
                                    "dentro de una carpeta seleccionada")
              .at(platform::path_text(request.output))));
    }
  }
  return {};
}

// The password the writers are given: none when it is absent or empty.
std::optional<std::string> password_in_force(const CompressRequest& request) {
  if (request.password && !request.password->empty()) return request.password;
  return std::nullopt;
}

// Writes the archive into `out`, the temporary file standing for the output; the caller
// moves it into place or cuts it into volumes.
Result<OperationStats> write_archive(const CompressRequest& request, platform::TemporaryFile& out,
                                     const std::vector<InputEntry>& entries,
                                     const ProgressFn& progress) {
  const auto password = password_in_force(request);
  switch (request.format) {
    case Format::Zip:
      return compress_zip(entries, out, request.level, password, progress);
    case Format::SevenZip:
      return compress_7z(entries, out, request.level, password.value_or(""),
                         request.encrypt_names, progress);
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
      return compress_tar(entries, out, stream_codec(request.format), request.level, progress);
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
      return compress_stream(entries.front().path, out, *stream_codec(request.format),
                             request.level, progress);
    case Format::Rar:
    case Format::TarZst:
    case Format::Zst:
      break;
  }
  return std::unexpected(ArchiveError::read_only_format(format_extension(request.format)));
}

}  // namespace

Result<OperationStats> compress_archive(const CompressRequest& request,
                                        const ProgressFn& progress) {
  const Format format = request.format;
  if (is_read_only(format)) {
    return std::unexpected(ArchiveError::read_only_format(format_extension(format)));
  }
  if (password_in_force(request) && !supports_password(format)) {
    return std::unexpected(ArchiveError::unsupported(std::string(format_extension(format)) +
                                                     " no soporta contraseña"));
  }
  MORVEK_ASSIGN_OR_RETURN(const std::vector<InputEntry> entries, collect_inputs(request.inputs));
  MORVEK_TRY(check_output_is_no_input(request));
  // Checked before the output's folder is made, so a refused stream leaves nothing behind.
  if (is_single_stream(format) && (entries.size() != 1 || entries.front().is_dir)) {
    return std::unexpected(ArchiveError::gzip_multi());
  }
  MORVEK_TRY(platform::check_output_target(request.output));
  const bool split = request.volume_size.value_or(0) != 0;
  // Volumes of an older set would mix with the new ones: refused before any work.
  if (split) {
    if (const auto present = existing_volume_set(request.output)) {
      return std::unexpected(ArchiveError(
          platform::IoError::from_errno(EEXIST).at(platform::path_text(*present))));
    }
  }
  if (const auto folder = platform::parent_folder(request.output); folder && !folder->empty()) {
    MORVEK_TRY(platform::create_folders(*folder));
  }

  // The archive is written under a temporary name beside the output and, once complete,
  // moved over it or cut into volumes from there, so a failure or a cancel leaves nothing
  // behind and whatever was at the output untouched. After its creation the temporary
  // file is reached only through its descriptor and its folder's handle.
  MORVEK_ASSIGN_OR_RETURN(auto whole, platform::StagedOutput::create(request.output));
  auto written = write_archive(request, whole.temporary(), entries, progress);
  if (!written) return std::unexpected(with_output_named(written.error(), whole.temp_path(), request.output));
  OperationStats stats = std::move(*written);
  stats.output = request.output;
  if (split) {
    MORVEK_ASSIGN_OR_RETURN(const VolumeList volumes,
                            split_open_archive(whole.temporary().descriptor(), whole.temporary().folder(),
                                               request.output, *request.volume_size, progress));
    // Cut into volumes, the whole archive goes with `whole`.
    if (!volumes.empty()) {
      stats.output = volumes.front();
      return stats;
    }
  }
  MORVEK_TRY(whole.commit());
  return stats;
}

}  // namespace morvek::app
