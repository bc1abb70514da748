/*
 * Builds self-extracting executables. write_sfx checks its inputs, stages a 0755 output beside the
 * target, appends the stub whole, copies the archive in 1 MiB chunks while reporting progress and
 * watching for a size change, then writes the trailer, flushes and commits. Any return before the
 * commit leaves the staged file uncommitted, so the target is not replaced. prepare_create_sfx
 * finds the stub before any work is queued and returns a job that runs write_sfx under
 * run_operation and fills the operation's stats from its answer.
 */
#include "app/sfx_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "app/long_command.h"
#include "app/program_files.h"
#include "core/common/format.h"
#include "core/common/sfx_trailer.h"
#include "core/zip/zip_reader.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"

namespace morvek::app {
namespace {

namespace fs = std::filesystem;

// The copy unit and so also the step between progress reports: a 3 MiB archive gives three reports
// before the closing one.
constexpr size_t kCopyChunk = 1024 * 1024;
// A self-extractor is a program: it is made runnable, also when it replaces a file.
constexpr mode_t kExecutableMode = 0755;

// Attaches the path's text to the I/O error so the page can show which file failed.
ArchiveError io_error_at(const platform::IoError& error, const fs::path& path) {
  return ArchiveError(error.at(platform::path_text(path)));
}

// An Io error of kind Other carrying a reason text and the path it concerns.
ArchiveError refused(const fs::path& path, std::string why) {
  return io_error_at(platform::IoError::custom(platform::IoErrorKind::Other, std::move(why)),
                     path);
}

// A path whose metadata cannot be read counts as no regular file.
bool names_regular_file(const fs::path& path) {
  const auto info = platform::metadata(path);
  return info && info->type == platform::FileType::Regular;
}

}  // namespace

std::string missing_stub_message() {
  return "Falta el módulo autoextraíble (resources/" + std::string(kStubFileName) +
         "). En desarrollo: cmake --preset release && cmake --build --preset release. "
         "En el instalador viene incluido.";
}

Result<uint64_t> write_sfx(const fs::path& stub, const fs::path& archive, const fs::path& output,
                           const ProgressFn& progress) {
  // The volume-name check precedes format detection, so "x.zip.001" gets the volume message rather
  // than an unknown-format one.
  if (volume_set_base(archive)) {
    return std::unexpected(ArchiveError::unsupported(
        "un conjunto de volúmenes no se puede convertir en autoextraíble"));
  }
  const auto format = detect_format(archive);
  if (!format) return std::unexpected(ArchiveError::unsupported(platform::path_text(archive)));
  if (!names_regular_file(stub)) return std::unexpected(ArchiveError::path_not_found(stub));
  if (!names_regular_file(archive)) return std::unexpected(ArchiveError::path_not_found(archive));
  // One disk of a split set holds entries whose data lie in the other disks: the
  // self-extractor could never extract it.
  if (*format == Format::Zip) {
    // When the archive cannot be opened or its disks cannot be read, this check passes and the
    // later steps report any problem.
    const auto source = zip::FileSource::open(archive);
    if (source && zip::spans_disks(**source).value_or(false)) {
      return std::unexpected(ArchiveError::unsupported(
          "un zip dividido en varias partes no se puede convertir en autoextraíble: " +
          platform::path_text(archive)));
    }
  }
  // Writing over either would destroy what is about to be read.
  if (platform::is_same_file(output, archive) || platform::is_same_file(output, stub)) {
    // Checked before anything is staged, so the refusal creates no file.
    return std::unexpected(
        refused(output, "la salida es el propio archivo o el módulo autoextraíble"));
  }

  // Every file operation from here on writes only the staged file until commit.
  MORVEK_ASSIGN_OR_RETURN(platform::StagedOutput staged, platform::StagedOutput::create(output));
  platform::OutputFile& out = staged.file();
  // fchmod sets the exact mode, not masked by the umask, on the new file, so a replaced 0600 file
  // comes out 0755 after the rename.
  if (::fchmod(out.fd(), kExecutableMode) != 0) {
    return std::unexpected(io_error_at(platform::IoError::from_errno(errno), output));
  }

  auto stub_file = platform::real_file_system().open_input(stub);
  if (!stub_file) return std::unexpected(io_error_at(stub_file.error(), stub));
  // The stub's byte count S is the archive's offset recorded in the trailer.
  const auto stub_size = platform::append_whole_file(*stub_file, out.fd());
  if (!stub_size) return std::unexpected(io_error_at(stub_size.error(), output));

  auto archive_file = platform::real_file_system().open_input(archive);
  if (!archive_file) return std::unexpected(io_error_at(archive_file.error(), archive));
  // The length comes from the open descriptor, so it describes the very file being read, not a
  // path that might since name another.
  struct stat st{};
  if (::fstat(archive_file->fd(), &st) != 0) {
    return std::unexpected(io_error_at(platform::IoError::from_errno(errno), archive));
  }
  const auto length = static_cast<uint64_t>(st.st_size);
  // Keeps the total at least 1 so an empty archive reports a nonzero total: L = 0 gives total 1
  // and a closing report of (1, 1).
  const uint64_t total = std::max<uint64_t>(length, 1);
  const auto name = platform::file_name(archive);
  const std::string progress_name = name ? platform::path_text(*name) : std::string();

  std::vector<uint8_t> chunk(kCopyChunk);
  uint64_t copied = 0;
  // Built once and returned both for growth seen mid-copy and for a shortfall after the loop.
  const ArchiveError changed =
      refused(archive, "el archivo cambió de tamaño mientras se copiaba");
  for (;;) {
    const auto got = archive_file->read(chunk);
    if (!got) return std::unexpected(io_error_at(got.error(), archive));
    if (*got == 0) break;
    // copied never exceeds length, so the subtraction cannot wrap; with L = 3 MiB fully copied, a
    // further read of 3 bytes gives 3 > 0 and fails before those bytes are written.
    if (*got > length - copied) return std::unexpected(changed);
    if (auto written = out.write(std::span(chunk).first(*got)); !written) {
      return std::unexpected(ArchiveError(written.error()));
    }
    copied += *got;
    // A false answer from report means the caller asked to stop; the uncommitted staged file is
    // dropped.
    if (!report(progress, std::min(copied, total), total, progress_name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
  }
  // A read that returns 0 before L bytes have been copied means the file shrank.
  if (copied != length) return std::unexpected(changed);

  // The trailer records S as the offset, L as the length and the detected format, so the stub can
  // find the archive behind itself.
  const auto trailer = encode_sfx_trailer(*stub_size, length, *format);
  // The staged file's own failures already name the output.
  if (auto written = out.write(trailer); !written) return std::unexpected(ArchiveError(written.error()));
  if (auto flushed = out.flush(); !flushed) return std::unexpected(ArchiveError(flushed.error()));
  // The closing report comes before the commit, so a cancel at this point still leaves the target
  // as it was.
  MORVEK_TRY(report_finished(progress, total));
  if (auto committed = staged.commit(); !committed) return std::unexpected(committed.error());
  // The file's full size: for a 300,010-byte stub and a 10-byte archive, 300,010 + 10 +
  // kSfxTrailerSize.
  return *stub_size + length + kSfxTrailerSize;
}

std::expected<PreparedWork, std::string> prepare_create_sfx(CommandContext& caller,
                                                            const CommandArgs& args) {
  // The stub is looked up before any work exists; without it only the text is returned, and the
  // cancel flag is left untouched.
  const auto stub = resource_path(caller.program_folder, kStubFileName);
  if (!stub) return std::unexpected(missing_stub_message());
  // The paths are captured by value so the job does not depend on `args` after it is queued.
  return [stub = *stub, archive = fs::path(args.text("archive")),
          output = fs::path(args.text("output"))](CommandContext& context) {
    return run_operation(context, [&](const ProgressFn& progress) -> Result<OperationStats> {
      MORVEK_ASSIGN_OR_RETURN(const uint64_t written, write_sfx(stub, archive, output, progress));
      OperationStats stats;
      stats.output = output;
      stats.files = 1;
      // bytes_in is read after the writing and is 0 when the archive's metadata cannot be read.
      const auto info = platform::metadata(archive);
      stats.bytes_in = info ? info->size : 0;
      stats.bytes_out = written;
      return stats;
    });
  };
}

}  // namespace morvek::app
