/*
 * Tests ArchiveError: each kind's user sentence, whether an IoError is kept, the renaming rule of
 * with_output_named(), and the early returns of MORVEK_TRY and MORVEK_ASSIGN_OR_RETURN.
 */
#include "core/common/archive_error.h"

#include <gtest/gtest.h>

namespace morvek {
namespace {

TEST(ErrorMessage, EveryKindReadsExactly) {
  struct Case {
    ArchiveError error;
    ErrorKind kind;
    std::string_view text;
  };
  // One case per kind in enum order, so a missing or misordered entry in kTexts shows here as a
  // wrong sentence.
  const Case cases[] = {
      {platform::IoError::from_errno(ENOENT), ErrorKind::Io,
       "Error de E/S: No such file or directory (os error 2)"},
      {platform::IoError::custom(platform::IoErrorKind::Interrupted, "cancelado"), ErrorKind::Io,
       "Error de E/S: cancelado"},
      {ArchiveError::zip("invalid Zip archive"), ErrorKind::Zip,
       "Error del formato ZIP: invalid Zip archive"},
      {ArchiveError::seven_zip("cabecera rota"), ErrorKind::SevenZip,
       "Error del formato 7z: cabecera rota"},
      {ArchiveError::unsupported("lz4"), ErrorKind::Unsupported, "Formato no soportado: lz4"},
      {ArchiveError::gzip_multi(), ErrorKind::GzipMulti,
       "gzip solo comprime un archivo; para carpetas o varios archivos usa tar.gz"},
      {ArchiveError::path_not_found("/x/a\xFF"), ErrorKind::PathNotFound,
       "La ruta no existe: /x/a\xEF\xBF\xBD"},
      {ArchiveError::invalid_level("ultra"), ErrorKind::InvalidLevel,
       "Nivel de compresión inválido: ultra"},
      {ArchiveError::unsafe_entry("../x"), ErrorKind::UnsafeEntry,
       "Entrada insegura dentro del archivo (posible zip-slip): ../x"},
      {ArchiveError::nothing_selected(), ErrorKind::NothingSelected,
       "No se seleccionó ningún archivo o carpeta"},
      {ArchiveError::password_required(), ErrorKind::PasswordRequired,
       "El archivo está protegido con contraseña"},
      {ArchiveError::wrong_password(), ErrorKind::WrongPassword, "Contraseña incorrecta"},
      {ArchiveError::empty_password(), ErrorKind::EmptyPassword,
       "La contraseña no puede estar vacía"},
      {ArchiveError::cancelled(), ErrorKind::Cancelled, "Operación cancelada"},
      {ArchiveError::entry_not_found("a/b.txt"), ErrorKind::EntryNotFound,
       "No existe esa entrada dentro del archivo: a/b.txt"},
      {ArchiveError::rar("CRC"), ErrorKind::Rar, "Error del formato RAR: CRC"},
      {ArchiveError::read_only_format("tar.zst"), ErrorKind::ReadOnlyFormat,
       "Los archivos tar.zst solo se pueden abrir, no crear"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(error_message(c.error), c.text);
  }
}

// Only the Io constructor fills io(); cancelled() shows that other kinds leave it empty.
TEST(ErrorMessage, IoKeepsTheCarriedError) {
  const ArchiveError error(platform::IoError::from_errno(EACCES));
  ASSERT_TRUE(error.io().has_value());
  EXPECT_EQ(error.io()->kind(), platform::IoErrorKind::PermissionDenied);
  EXPECT_FALSE(ArchiveError::cancelled().io().has_value());
}

// A stand-in's path becomes the user's file where the error names it as the file it
// failed on; elsewhere, and in errors of other kinds, the text stays as it was.
TEST(WithOutputNamed, NamesTheUsersFileInsteadOfTheStandIn) {
  const std::filesystem::path from = "/tmp/x/copia-12.zip";
  const std::filesystem::path to = "/home/u/instalar.exe";
  const auto io_at = [](const std::filesystem::path& path) {
    return platform::IoError::from_errno(EIO).at(path.string());
  };
  struct Case {
    ArchiveError error;
    ArchiveError named;
  };
  // The first three change because the path is the file the error failed on. The last three keep
  // it: in one the path is not at the end, one is a Zip text not built from an IoError, and one is
  // a kind the rule does not touch.
  const Case cases[] = {
      {io_at(from), io_at(to)},
      {ArchiveError::zip(io_at(from).text()), ArchiveError::zip(io_at(to).text())},
      {ArchiveError::unsupported("leer un zip dividido en varias partes: " + from.string()),
       ArchiveError::unsupported("leer un zip dividido en varias partes: " + to.string())},
      {ArchiveError::unsupported(from.string() + " de otro"),
       ArchiveError::unsupported(from.string() + " de otro")},
      {ArchiveError::zip("CRC incorrecto: " + from.string()),
       ArchiveError::zip("CRC incorrecto: " + from.string())},
      {ArchiveError::unsafe_entry(from.string()), ArchiveError::unsafe_entry(from.string())},
  };
  for (const Case& c : cases) {
    // On failure the message shows which case broke.
    EXPECT_EQ(with_output_named(c.error, from, to), c.named) << error_message(c.error);
  }
}

Result<int> half(int x) {
  if (x % 2 != 0) return std::unexpected(ArchiveError::unsupported("odd"));
  return x / 2;
}

std::expected<int, platform::IoError> io_step(bool fail) {
  if (fail) return std::unexpected(platform::IoError::from_errno(EIO));
  return 1;
}

// Every value and error passes through the macros. With 8: h is 4, one is 1, half(4) succeeds, and
// 4 / 2 * 1 gives 2.
Result<int> quarter(int x, bool fail_io) {
  MORVEK_ASSIGN_OR_RETURN(int h, half(x));
  MORVEK_ASSIGN_OR_RETURN(const int one, io_step(fail_io));
  MORVEK_TRY(half(h));
  return h / 2 * one;
}

TEST(TryMacros, ReturnTheFirstErrorConverted) {
  EXPECT_EQ(quarter(8, false).value(), 2);
  // half(3) fails in the first assignment, so nothing after it runs.
  EXPECT_EQ(quarter(3, false).error(), ArchiveError::unsupported("odd"));
  // The first half(6) gives 3, and MORVEK_TRY then returns half(3)'s error.
  EXPECT_EQ(quarter(6, false).error(), ArchiveError::unsupported("odd"));  // 6/2 = 3 is odd
  // The IoError from io_step is converted through the IoError overload of to_archive_error, so the
  // kind is Io.
  EXPECT_EQ(quarter(8, true).error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace morvek
