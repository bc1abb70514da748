#include "stub/sfx_main.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/common/format.h"
#include "core/common/naming.h"
#include "core/common/sfx_trailer.h"
#include "core/rar/utf8_locale.h"
#include "core/read/extract.h"
#include "platform/io_error.h"
#include "platform/path_text.h"
#include "stub/console.h"
#include "stub/embedded_copy.h"
#include "stub/notices.h"
#include "stub/progress_line.h"
#include "stub/stop_signals.h"
#include "stub/stub_options.h"

namespace kordel {
namespace {

namespace fs = std::filesystem;
using morvek::ArchiveError;
using morvek::ErrorKind;
using morvek::platform::path_text;

constexpr std::string_view kNoArchive = "Este ejecutable no lleva ningún archivo dentro.";
constexpr std::string_view kEncrypted =
    "El archivo está cifrado. Vuelve a ejecutar con:\n  --password TU_CLAVE";
// Where the executable's name gives no stem to extract into.
constexpr std::string_view kDefaultFolder = "extraido";

// Answers 0, or the errno of a failed write: standard output may be a pipe whose reader
// went away, which fails the run like any other error.
int print(std::string_view text) { return write_flushed(stdout, text); }

ArchiveError output_failed(int code) {
  return ArchiveError(morvek::platform::IoError::from_errno(code));
}

// The failure's text on standard error; it is also what its message box would show, so it
// is written once. Answers the exit code.
int fatal_error(std::string_view message) {
  show_message(message);
  return 1;
}

int extraction_failed(const ArchiveError& error) {
  if (error.kind() == ErrorKind::PasswordRequired || error.kind() == ErrorKind::WrongPassword) {
    return fatal_error(kEncrypted);
  }
  return fatal_error("No se pudo extraer: " + morvek::error_message(error));
}

// The executable's file name without its last extension; none when it has no extension
// (the folder would be the executable itself) or the stem would name a folder above.
std::optional<std::string> executable_stem(const fs::path& executable) {
  const auto name = morvek::platform::file_name(executable);
  if (!name) return std::nullopt;
  const morvek::StemAndExtension parts = morvek::split_extension(*name);
  if (parts.extension.empty() || parts.stem.empty() || parts.stem == "." || parts.stem == "..") {
    return std::nullopt;
  }
  return parts.stem;
}

fs::path destination_of(const StubOptions& options, const fs::path& executable) {
  if (options.dir) return fs::path(*options.dir);
  const fs::path folder_name(executable_stem(executable).value_or(std::string(kDefaultFolder)));
  const auto folder = morvek::platform::parent_folder(executable);
  return folder && !folder->empty() ? *folder / folder_name : folder_name;
}

// The payload again, right before it is copied: the file may have changed since.
morvek::Result<morvek::SfxPayload> reread_payload(const fs::path& executable) {
  MORVEK_ASSIGN_OR_RETURN(const auto payload, morvek::read_sfx_trailer(executable));
  if (!payload) {
    return std::unexpected(ArchiveError::unsupported("este .exe no lleva un archivo dentro"));
  }
  if (!morvek::format_of_sfx_tag(payload->format_tag)) {
    return std::unexpected(ArchiveError::unsupported(payload->format_tag));
  }
  return *payload;
}

morvek::Result<morvek::OperationStats> copy_and_extract(const fs::path& executable,
                                                        const fs::path& destination,
                                                        const StubOptions& options,
                                                        const morvek::ProgressFn& progress) {
  MORVEK_ASSIGN_OR_RETURN(const morvek::SfxPayload payload, reread_payload(executable));
  const auto name = morvek::platform::file_name(executable);
  const std::string stem = name ? morvek::split_extension(*name).stem : std::string();
  MORVEK_ASSIGN_OR_RETURN(const EmbeddedCopy copy,
                          EmbeddedCopy::make(executable, payload, stem, progress));
  // The copy goes when `copy` does, after the extraction. The user knows only the
  // executable: errors about the archive name it.
  MORVEK_ASSIGN_OR_RETURN(const fs::path archive, copy.checked_path());
  auto stats = morvek::extract_archive(archive, morvek::ExtractMode::extract(destination),
                                       options.password.value_or(""), progress);
  if (!stats) return std::unexpected(morvek::with_output_named(stats.error(), archive, executable));
  return stats;
}

}  // namespace

int sfx_main(std::span<const std::string_view> args) {
  const StubOptions options = parse_stub_options(args);
  if (options.help) {
    print(kUsage);
    return 0;
  }
  if (options.notices) {
    print(notices_text());
    return 0;
  }
  install_stop_handlers();
  morvek::ensure_utf8_ctype_locale();

  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return fatal_error("No se pudo localizar el propio ejecutable: " +
                       morvek::platform::IoError::from_errno(error.value()).text());
  }
  const auto trailer = morvek::read_sfx_trailer(executable);
  if (!trailer) {
    return fatal_error("No se pudo leer el ejecutable: " + morvek::error_message(trailer.error()));
  }
  if (!*trailer) return fatal_error(kNoArchive);
  const morvek::SfxPayload& payload = **trailer;
  // An unknown tag is refused before anything is asked or copied.
  if (!morvek::format_of_sfx_tag(payload.format_tag)) {
    return extraction_failed(ArchiveError::unsupported(payload.format_tag));
  }

  const fs::path destination = destination_of(options, executable);
  if (!options.silent && !options.dir_named) {
    const std::string question = "Este archivo lleva dentro un " + payload.format_tag + " de " +
                                 morvek::format_size(payload.archive_length) +
                                 ".\n\n¿Extraerlo en esta carpeta?\n" + path_text(destination);
    switch (ask_question(question)) {
      case Answer::Yes:
        break;
      case Answer::No:
        return 0;
      case Answer::Stopped:
        return extraction_failed(ArchiveError::cancelled());
    }
  }

  if (const int failed = print("Extrayendo en " + path_text(destination) + "\n")) {
    return extraction_failed(output_failed(failed));
  }
  ProgressLine line(stdout);
  // A stop signal or a failed progress line says no: the extraction then ends through its
  // cancelled path, which removes the file being written.
  const morvek::ProgressFn progress = [&line](uint64_t done, uint64_t total,
                                              std::string_view current) {
    line.report(done, total, current);
    return !stop_requested() && line.write_error() == 0;
  };
  const auto stats = copy_and_extract(executable, destination, options, progress);
  // A stop signal also interrupts a progress line that waits for a slow reader: the run was
  // stopped then, its output was not lost.
  if (line.write_error() != 0 && !stop_requested()) {
    return extraction_failed(output_failed(line.write_error()));
  }
  const int ended = print("\n");
  if (!stats) return extraction_failed(stats.error());
  if (ended != 0) return extraction_failed(output_failed(ended));

  const std::string done = "Listo: " + std::to_string(stats->files) + " archivo" +
                           (stats->files == 1 ? "" : "s") + " en\n" + path_text(destination);
  if (const int failed = print(done + "\n")) return extraction_failed(output_failed(failed));
  if (!options.silent) show_message(done);
  return 0;
}

}  // namespace kordel
