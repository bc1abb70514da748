#include "core/common/archive_error.h"

#include <array>

#include "platform/path_text.h"

namespace morvek {
namespace {

// Indexed by the kind's number; "{}" stands for the carried value.
constexpr std::array<std::string_view, kErrorKindCount> kTexts = {
    "Error de E/S: {}",
    "Error del formato ZIP: {}",
    "Error del formato 7z: {}",
    "Formato no soportado: {}",
    "gzip solo comprime un archivo; para carpetas o varios archivos usa tar.gz",
    "La ruta no existe: {}",
    "Nivel de compresión inválido: {}",
    "Entrada insegura dentro del archivo (posible zip-slip): {}",
    "No se seleccionó ningún archivo o carpeta",
    "El archivo está protegido con contraseña",
    "Contraseña incorrecta",
    "La contraseña no puede estar vacía",
    "Operación cancelada",
    "No existe esa entrada dentro del archivo: {}",
    "Error del formato RAR: {}",
    "Los archivos {} solo se pueden abrir, no crear",
};

}  // namespace

ArchiveError ArchiveError::path_not_found(const std::filesystem::path& path) {
  return {ErrorKind::PathNotFound, platform::path_text(path)};
}

std::string error_message(const ArchiveError& error) {
  // Indexing by the enum's number means kTexts must stay in the enum's order.
  const std::string_view text = kTexts[static_cast<size_t>(error.kind())];
  const size_t slot = text.find("{}");
  if (slot == std::string_view::npos) return std::string(text);
  // Only the first "{}" is filled: "Formato no soportado: {}" with "lz4" gives "Formato no
  // soportado: lz4".
  std::string out(text.substr(0, slot));
  out += error.detail();
  out += text.substr(slot + 2);
  return out;
}

ArchiveError with_output_named(const ArchiveError& error, const std::filesystem::path& from,
                               const std::filesystem::path& to) {
  const std::string shown_from = platform::path_text(from);
  const std::string shown_to = platform::path_text(to);
  if (error.io()) return ArchiveError(error.io()->renamed(shown_from, shown_to));
  if (error.kind() == ErrorKind::Zip) {
    // The Zip text is wrapped as an IoError so that IoError::renamed applies the same naming rule
    // to it.
    const auto as_io = platform::IoError::custom(platform::IoErrorKind::Other, error.detail());
    return ArchiveError::zip(as_io.renamed(shown_from, shown_to).text());
  }
  // An archive refused for its kind is named at the end of the text.
  if (error.kind() == ErrorKind::Unsupported && error.detail().ends_with(shown_from)) {
    const std::string& text = error.detail();
    // Replaces just the trailing path and keeps the words before it.
    return ArchiveError::unsupported(text.substr(0, text.size() - shown_from.size()) + shown_to);
  }
  // Any other error, including an Unsupported one whose path is not at the end, comes back as it
  // was.
  return error;
}

}  // namespace morvek
