// The engine's one error type. Every engine operation returns its result or an
// ArchiveError; error_message() gives the Spanish sentence the user reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.h"

namespace morvek {

// The numbers are fixed; the backend maps each kind to its error code.
enum class ErrorKind : uint8_t {
  Io = 0,
  Zip = 1,
  SevenZip = 2,
  Unsupported = 3,
  GzipMulti = 4,
  PathNotFound = 5,
  InvalidLevel = 6,
  UnsafeEntry = 7,
  NothingSelected = 8,
  PasswordRequired = 9,
  WrongPassword = 10,
  EmptyPassword = 11,
  Cancelled = 12,
  EntryNotFound = 13,
  Rar = 14,
  ReadOnlyFormat = 15,
};

inline constexpr size_t kErrorKindCount = 16;

class ArchiveError {
 public:
  // An input/output error; its text is the IoError's own.
  ArchiveError(platform::IoError io)  // NOLINT(google-explicit-constructor): wraps freely
      : kind_(ErrorKind::Io), io_(std::move(io)) {}

  static ArchiveError zip(std::string text) { return {ErrorKind::Zip, std::move(text)}; }
  static ArchiveError seven_zip(std::string text) {
    return {ErrorKind::SevenZip, std::move(text)};
  }
  static ArchiveError unsupported(std::string text) {
    return {ErrorKind::Unsupported, std::move(text)};
  }
  static ArchiveError gzip_multi() { return {ErrorKind::GzipMulti, {}}; }
  static ArchiveError path_not_found(const std::filesystem::path& path);
  static ArchiveError invalid_level(std::string word) {
    return {ErrorKind::InvalidLevel, std::move(word)};
  }
  static ArchiveError unsafe_entry(std::string name) {
    return {ErrorKind::UnsafeEntry, std::move(name)};
  }
  static ArchiveError nothing_selected() { return {ErrorKind::NothingSelected, {}}; }
  static ArchiveError password_required() { return {ErrorKind::PasswordRequired, {}}; }
  static ArchiveError wrong_password() { return {ErrorKind::WrongPassword, {}}; }
  static ArchiveError empty_password() { return {ErrorKind::EmptyPassword, {}}; }
  static ArchiveError cancelled() { return {ErrorKind::Cancelled, {}}; }
  static ArchiveError entry_not_found(std::string name) {
    return {ErrorKind::EntryNotFound, std::move(name)};
  }
  static ArchiveError rar(std::string text) { return {ErrorKind::Rar, std::move(text)}; }
  static ArchiveError read_only_format(std::string_view dotted_name) {
    return {ErrorKind::ReadOnlyFormat, std::string(dotted_name)};
  }

  ErrorKind kind() const { return kind_; }
  // The carried text (empty for the kinds that carry nothing); for Io, the IoError's text.
  const std::string& detail() const { return io_ ? io_->text() : detail_; }
  // The carried input/output error; set only for Io.
  const std::optional<platform::IoError>& io() const { return io_; }

  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;

 private:
  ArchiveError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
  std::optional<platform::IoError> io_;
};

// The user's sentence for the error: "Error de E/S: ...", "Contraseña incorrecta", ...
std::string error_message(const ArchiveError& error);

// The same error naming `to` where it named `from` as the file it failed on (an Io error,
// a Zip error whose text came from one, or an Unsupported one whose text ends with the
// path): for a writer or reader that was given a stand-in for the file the user named.
// Other errors come back unchanged.
ArchiveError with_output_named(const ArchiveError& error, const std::filesystem::path& from,
                               const std::filesystem::path& to);

template <typename T>
using Result = std::expected<T, ArchiveError>;

// Turns an error of a lower layer into an ArchiveError for the early returns below.
inline ArchiveError to_archive_error(ArchiveError error) { return error; }
inline ArchiveError to_archive_error(platform::IoError error) { return {std::move(error)}; }

}  // namespace morvek

#define MORVEK_CONCAT_INNER(a, b) a##b
#define MORVEK_CONCAT(a, b) MORVEK_CONCAT_INNER(a, b)

// Returns the error of `expr` (an std::expected) from the enclosing function, converted to
// an ArchiveError; otherwise goes on.
#define MORVEK_TRY(expr)                                                              \
  do {                                                                                \
    auto&& morvek_try_result = (expr);                                                \
    if (!morvek_try_result)                                                           \
      return std::unexpected(::morvek::to_archive_error(                              \
          std::move(morvek_try_result).error()));                                     \
  } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error as above.
#define MORVEK_ASSIGN_OR_RETURN(lhs, expr) \
  MORVEK_ASSIGN_OR_RETURN_IMPL(MORVEK_CONCAT(morvek_result_, __LINE__), lhs, expr)
#define MORVEK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                     \
  auto&& tmp = (expr);                                                                   \
  if (!tmp) return std::unexpected(::morvek::to_archive_error(std::move(tmp).error())); \
  lhs = std::move(*tmp)
