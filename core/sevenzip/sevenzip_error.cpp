/*
 * Turns a SevenZipError into the engine's ArchiveError. The open variant adds the archive's path
 * to an OpenFailed I/O error and sends every other error through the plain mapping.
 */
#include "core/sevenzip/sevenzip_error.h"

#include "platform/path_text.h"

namespace morvek::sevenzip {

ArchiveError from_7z_error(const SevenZipError& error) {
  switch (error.kind) {
    case SevenZipErrorKind::Io:
    case SevenZipErrorKind::OpenFailed:
      // An Io or OpenFailed error that carries no IoError falls through to the SevenZip error with
      // its text.
      if (error.io) return ArchiveError(*error.io);
      break;
    case SevenZipErrorKind::PasswordRequired: return ArchiveError::password_required();
    case SevenZipErrorKind::MaybeBadPassword: return ArchiveError::wrong_password();
    default: break;
  }
  return ArchiveError::seven_zip(error.text);
}

ArchiveError from_7z_open_error(const SevenZipError& error, const std::filesystem::path& archive) {
  if (error.kind == SevenZipErrorKind::OpenFailed && error.io) {
    return ArchiveError(error.io->at(platform::path_text(archive)));
  }
  return from_7z_error(error);
}

}  // namespace morvek::sevenzip
