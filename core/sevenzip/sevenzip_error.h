// Failures of the 7z reader and writer, in the kinds extraction tells apart, and their
// conversion into the engine's ArchiveError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/common/archive_error.h"
#include "platform/io_error.h"

namespace morvek::sevenzip {

enum class SevenZipErrorKind {
  ChecksumFailed,     // a CRC that does not match (header or data)
  Io,                 // reading or writing failed; carries the IoError and a context
  OpenFailed,         // the archive file could not be opened; carries the IoError
  Other,              // a damaged or malformed archive; carries a text
  UnsupportedMethod,  // a coder this reader does not know
  PasswordRequired,   // encrypted data or headers and no password
  MaybeBadPassword,   // encrypted headers that did not decode with the password given
};

struct SevenZipError {
  SevenZipErrorKind kind = SevenZipErrorKind::Other;
  std::optional<platform::IoError> io;  // Io and OpenFailed
  std::string text;                     // the failure's own text (for Io: a context)

  static SevenZipError other(std::string text) {
    return {SevenZipErrorKind::Other, std::nullopt, std::move(text)};
  }
  static SevenZipError io_failure(platform::IoError error, std::string context = {}) {
    return {SevenZipErrorKind::Io, std::move(error), std::move(context)};
  }
  static SevenZipError open_failure(platform::IoError error) {
    return {SevenZipErrorKind::OpenFailed, std::move(error), {}};
  }
  static SevenZipError checksum(std::string text) {
    return {SevenZipErrorKind::ChecksumFailed, std::nullopt, std::move(text)};
  }
  static SevenZipError unsupported(std::string text) {
    return {SevenZipErrorKind::UnsupportedMethod, std::nullopt, std::move(text)};
  }
  static SevenZipError password_required() {
    return {SevenZipErrorKind::PasswordRequired, std::nullopt, "se necesita contraseña"};
  }
  static SevenZipError maybe_bad_password() {
    return {SevenZipErrorKind::MaybeBadPassword, std::nullopt, "contraseña incorrecta"};
  }
};

// Io and OpenFailed: Io with the carried IoError (the context is dropped);
// PasswordRequired and MaybeBadPassword: PasswordRequired and WrongPassword; every other
// kind: SevenZip with the failure's text.
ArchiveError from_7z_error(const SevenZipError& error);

// As from_7z_error for a failure of opening `archive`; an OpenFailed error names the
// archive ("IO error for operation on <path>: ..."), as the other readers do.
ArchiveError from_7z_open_error(const SevenZipError& error, const std::filesystem::path& archive);

}  // namespace morvek::sevenzip
