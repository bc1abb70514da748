/*
 * Checks the format table, name-based detection, volume set naming, word parsing and the display
 * order against hand-written expectations. Each test loops over a table of cases and names the
 * failing case in its message.
 */
#include "core/common/format.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvek {
namespace {

TEST(FormatTable, IdsNamesAndProperties) {
  // Repeats kFormats row by row, so a change to one table has to be made in the other as well.
  struct Row {
    Format format;
    std::string_view id;
    std::string_view dotted;
    bool read_only;
    bool password;
    std::optional<StreamCodec> codec;
  };
  const Row rows[] = {
      {Format::Zip, "zip", "zip", false, true, std::nullopt},
      {Format::SevenZip, "7z", "7z", false, true, std::nullopt},
      {Format::Rar, "rar", "rar", true, false, std::nullopt},
      {Format::Tar, "tar", "tar", false, false, std::nullopt},
      {Format::TarGz, "targz", "tar.gz", false, false, StreamCodec::Gzip},
      {Format::TarXz, "tarxz", "tar.xz", false, false, StreamCodec::Xz},
      {Format::TarBz2, "tarbz2", "tar.bz2", false, false, StreamCodec::Bzip2},
      {Format::TarZst, "tarzst", "tar.zst", true, false, StreamCodec::Zstd},
      {Format::Gz, "gz", "gz", false, false, StreamCodec::Gzip},
      {Format::Xz, "xz", "xz", false, false, StreamCodec::Xz},
      {Format::Bz2, "bz2", "bz2", false, false, StreamCodec::Bzip2},
      {Format::Zst, "zst", "zst", true, false, StreamCodec::Zstd},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // Ties each row's position to the enum value, which the table lookup by number depends on.
    EXPECT_EQ(static_cast<size_t>(r.format), i);
    EXPECT_EQ(format_id(r.format), r.id);
    EXPECT_EQ(format_extension(r.format), r.dotted);
    EXPECT_EQ(is_read_only(r.format), r.read_only) << r.id;
    EXPECT_EQ(supports_password(r.format), r.password) << r.id;
    EXPECT_EQ(stream_codec(r.format), r.codec) << r.id;
    // Every id and dotted name reads back as its format.
    EXPECT_EQ(parse_format(r.id).value(), r.format);
    // Reading back both spellings proves that kFormatWords holds every id and every dotted name.
    EXPECT_EQ(parse_format(r.dotted).value(), r.format);
  }
}

TEST(DetectFormat, ByNameOnly) {
  struct Case {
    std::string_view path;
    std::optional<Format> expected;
  };
  // The cases cover upper-case names, the short t-prefixed aliases, and volume numbers of three
  // and four digits. They also cover volume suffixes that are too short or hold a non-digit, a
  // bare volume with no archive suffix, paths like '/' and 'a/..' that give no format, and '.zip',
  // which matches because suffix matching, unlike the volume rule, accepts a leading dot.
  const Case cases[] = {
      {"/d/Copia.TAR.GZ", Format::TarGz}, {"x.tgz", Format::TarGz},
      {"x.tbz", Format::TarBz2},          {"x.tbz2", Format::TarBz2},
      {"x.gz", Format::Gz},               {"x.tar", Format::Tar},
      {"x.txz", Format::TarXz},           {"x.tzst", Format::TarZst},
      {"x.tar.zst", Format::TarZst},      {"x.zst", Format::Zst},
      {"x.rar", Format::Rar},             {"x.bz2", Format::Bz2},
      {"x.xz", Format::Xz},               {"x.7z.001", Format::SevenZip},
      {"x.7z.0042", Format::SevenZip},    {"x.7z.01", std::nullopt},
      {"x.7z.1a2", std::nullopt},         {".001", std::nullopt},
      {"a.001", std::nullopt},            {"/d/fotos.zip", Format::Zip},
      {"/", std::nullopt},                {"zip", std::nullopt},
      {".zip", Format::Zip},              {"a/..", std::nullopt},
      {"notas.txt", std::nullopt},        {"a.ZIP.002", Format::Zip},
  };
  for (const auto& c : cases) {
    // The string is turned into a path, so detection runs on the file-name part only.
    EXPECT_EQ(detect_format(std::string(c.path)), c.expected) << c.path;
  }
}

TEST(VolumeSetBase, NamesTheWholeSet) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> expected;
  };
  // 'datos.001' has a base even without an archive suffix, because only the trailing digits are
  // looked at. '/x/.001' has none because its dot comes first.
  const Case cases[] = {
      {"/x/a.rar.001", "/x/a.rar"}, {"/x/a.zip.0001", "/x/a.zip"}, {"a.zip.001", "a.zip"},
      {"/x/a.rar", std::nullopt},   {"/x/.001", std::nullopt},      {"a.zip.01", std::nullopt},
      {"a.zip.0x1", std::nullopt},  {"/", std::nullopt},            {"datos.001", "datos"},
      {"/x/\xFF.001", std::nullopt},  // not valid text
  };
  for (const auto& c : cases) {
    const auto got = volume_set_base(std::string(c.path));
    // ASSERT stops the case before got is dereferenced when presence disagrees.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->native(), *c.expected) << c.path;
    }
  }
}

TEST(ParseLevel, WordsAndRefusals) {
  struct Case {
    std::string_view word;
    std::optional<CompressionLevel> level;
  };
  // ' max' and 'RÁPIDO' show that neither trimming nor non-ASCII case folding happens. 'MAX' and
  // 'Máximo' match because their upper-case letters are ASCII.
  const Case cases[] = {
      {"store", CompressionLevel::Store},     {"ninguno", CompressionLevel::Store},
      {"fast", CompressionLevel::Fast},       {"rapido", CompressionLevel::Fast},
      {"rápido", CompressionLevel::Fast},     {"RÁPIDO", std::nullopt},
      {"balanced", CompressionLevel::Balanced}, {"balanceado", CompressionLevel::Balanced},
      {"", CompressionLevel::Balanced},       {"MAX", CompressionLevel::Max},
      {"maximo", CompressionLevel::Max},      {"Máximo", CompressionLevel::Max},
      {" max", std::nullopt},                 {"ultra", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_level(c.word);
    if (c.level) {
      ASSERT_TRUE(got.has_value()) << c.word;
      EXPECT_EQ(*got, *c.level) << c.word;
    } else {
      ASSERT_FALSE(got.has_value()) << c.word;
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidLevel);
    }
  }
  // The refused word is carried lower-cased (ASCII only), untrimmed.
  EXPECT_EQ(parse_level("RÁPIDO").error(), ArchiveError::invalid_level("rÁpido"));
  EXPECT_EQ(parse_level(" max").error(), ArchiveError::invalid_level(" max"));
}

TEST(ParseFormat, WordsAndRefusals) {
  struct Case {
    std::string_view word;
    std::optional<Format> format;
  };
  // '7-zip' and ' zip' are refused: punctuation and leading spaces are not normalized, while
  // upper-case ASCII such as 'TAR.GZ' is.
  const Case cases[] = {
      {"", Format::Zip},          {"ZIP", Format::Zip},       {"sevenz", Format::SevenZip},
      {"TAR.GZ", Format::TarGz},  {"tgz", Format::TarGz},     {"txz", Format::TarXz},
      {"tbz", Format::TarBz2},    {"tbz2", Format::TarBz2},   {"tzst", Format::TarZst},
      {"gzip", Format::Gz},       {"bzip2", Format::Bz2},     {"zstd", Format::Zst},
      {"rar", Format::Rar},       {"7-zip", std::nullopt},    {" zip", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_format(c.word);
    if (c.format) {
      ASSERT_TRUE(got.has_value()) << c.word;
      EXPECT_EQ(*got, *c.format) << c.word;
    } else {
      ASSERT_FALSE(got.has_value()) << c.word;
      EXPECT_EQ(got.error().kind(), ErrorKind::Unsupported);
    }
  }
  // The Unsupported error renders in Spanish with the lowered word.
  EXPECT_EQ(error_message(parse_format("LZ4").error()), "Formato no soportado: lz4");
  EXPECT_EQ(parse_format("7-zip").error(), ArchiveError::unsupported("7-zip"));
}

TEST(FormatTable, DisplayOrderListsEveryFormatOnce) {
  EXPECT_EQ(kAllFormatsForDisplay.front(), Format::Zip);
  EXPECT_EQ(kAllFormatsForDisplay.back(), Format::TarZst);
  // Counting each enum value from 0 to kFormatCount-1 exactly once proves that the display array
  // is a reordering of all formats.
  for (size_t i = 0; i < kFormatCount; ++i) {
    const auto f = static_cast<Format>(i);
    EXPECT_EQ(std::count(kAllFormatsForDisplay.begin(), kAllFormatsForDisplay.end(), f), 1);
  }
}

}  // namespace
}  // namespace morvek
