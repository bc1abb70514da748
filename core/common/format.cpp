/*
 * Maps each Format to its id, dotted name, read-only and password flags and stream codec through a
 * table read by the enum's number, and turns file names and user words into formats and levels.
 * detect_format lower-cases a file name, sets aside a trailing volume number with
 * volume_number_dot, then walks the suffix table. volume_set_base applies the same dot rule to the
 * unlowered name to name the whole set. parse_level and parse_format lower-case ASCII only and
 * compare whole words against small tables, with no trimming.
 */
#include "core/common/format.h"

#include "platform/path_text.h"

namespace morvek {
namespace {

// One row per format. The accessors below return these fields as they stand; codec is empty for
// formats with no compression stream under them.
struct FormatInfo {
  std::string_view id;
  std::string_view dotted;
  bool read_only;
  bool password;
  std::optional<StreamCodec> codec;
};

// Indexed by the format's number.
constexpr std::array<FormatInfo, kFormatCount> kFormats = {{
    {"zip", "zip", false, true, std::nullopt},
    {"7z", "7z", false, true, std::nullopt},
    {"rar", "rar", true, false, std::nullopt},
    {"tar", "tar", false, false, std::nullopt},
    {"targz", "tar.gz", false, false, StreamCodec::Gzip},
    {"tarxz", "tar.xz", false, false, StreamCodec::Xz},
    {"tarbz2", "tar.bz2", false, false, StreamCodec::Bzip2},
    {"tarzst", "tar.zst", true, false, StreamCodec::Zstd},
    {"gz", "gz", false, false, StreamCodec::Gzip},
    {"xz", "xz", false, false, StreamCodec::Xz},
    {"bz2", "bz2", false, false, StreamCodec::Bzip2},
    {"zst", "zst", true, false, StreamCodec::Zstd},
}};

// Each suffix is lower case and includes its leading dot, so it can be compared with a lower-cased
// name and its length cuts the dot off too.
struct SuffixRow {
  std::string_view suffix;
  Format format;
};

// Tried in order, first match wins: the compound suffixes stand before the short ones.
constexpr std::array<SuffixRow, 17> kSuffixes = {{
    {".tar.gz", Format::TarGz},
    {".tar.xz", Format::TarXz},
    {".tar.bz2", Format::TarBz2},
    {".tar.zst", Format::TarZst},
    {".tgz", Format::TarGz},
    {".txz", Format::TarXz},
    {".tbz2", Format::TarBz2},
    {".tbz", Format::TarBz2},
    {".tzst", Format::TarZst},
    {".zip", Format::Zip},
    {".7z", Format::SevenZip},
    {".rar", Format::Rar},
    {".tar", Format::Tar},
    {".gz", Format::Gz},
    {".xz", Format::Xz},
    {".bz2", Format::Bz2},
    {".zst", Format::Zst},
}};

// Several words may name one value, and the empty word stands for the default.
template <typename T>
struct Word {
  std::string_view word;
  T value;
};

// Matching is exact after ASCII-only lower-casing, so an accented word matches only when its
// non-ASCII letters are already lower case: 'Máximo' becomes 'máximo' and matches, while 'RÁPIDO'
// becomes 'rÁpido' and does not.
constexpr auto kLevelWords = std::to_array<Word<CompressionLevel>>({
    {"store", CompressionLevel::Store},
    {"ninguno", CompressionLevel::Store},
    {"fast", CompressionLevel::Fast},
    {"rapido", CompressionLevel::Fast},
    {"rápido", CompressionLevel::Fast},
    {"balanced", CompressionLevel::Balanced},
    {"balanceado", CompressionLevel::Balanced},
    {"", CompressionLevel::Balanced},
    {"max", CompressionLevel::Max},
    {"maximo", CompressionLevel::Max},
    {"máximo", CompressionLevel::Max},
});

// Holds every format_id and every dotted format_extension plus common aliases; the empty word
// gives Zip.
constexpr auto kFormatWords = std::to_array<Word<Format>>({
    {"zip", Format::Zip},        {"", Format::Zip},
    {"7z", Format::SevenZip},    {"sevenz", Format::SevenZip},
    {"rar", Format::Rar},        {"tar", Format::Tar},
    {"tgz", Format::TarGz},      {"targz", Format::TarGz},
    {"tar.gz", Format::TarGz},   {"txz", Format::TarXz},
    {"tarxz", Format::TarXz},    {"tar.xz", Format::TarXz},
    {"tbz", Format::TarBz2},     {"tbz2", Format::TarBz2},
    {"tarbz2", Format::TarBz2},  {"tar.bz2", Format::TarBz2},
    {"tzst", Format::TarZst},    {"tarzst", Format::TarZst},
    {"tar.zst", Format::TarZst}, {"gz", Format::Gz},
    {"gzip", Format::Gz},        {"xz", Format::Xz},
    {"bz2", Format::Bz2},        {"bzip2", Format::Bz2},
    {"zst", Format::Zst},        {"zstd", Format::Zst},
});

// The enum's number is the row index, so kFormats must keep its rows in Format's numeric order,
// with kFormatCount rows.
const FormatInfo& info(Format format) { return kFormats[static_cast<size_t>(format)]; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Position of the '.' that starts a volume number, if the name ends in one.
std::optional<size_t> volume_number_dot(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot at position 0 would leave nothing before the number, so '.001' is no volume.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  // Fewer than three digits is no volume: 'x.7z.01' stays whole, while 'x.7z.0042' loses '.0042'.
  if (digits.size() < 3) return std::nullopt;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  return dot;
}

}  // namespace

// Each property is read straight from the format's table row.
std::string_view format_id(Format format) { return info(format).id; }
std::string_view format_extension(Format format) { return info(format).dotted; }
bool is_read_only(Format format) { return info(format).read_only; }
bool supports_password(Format format) { return info(format).password; }
std::optional<StreamCodec> stream_codec(Format format) { return info(format).codec; }

// Decided by enum value rather than the table, because the compressed tars share these codecs but
// are not single streams.
bool is_single_stream(Format format) {
  return format == Format::Gz || format == Format::Xz || format == Format::Bz2 ||
         format == Format::Zst;
}

std::string_view strip_volume_number(std::string_view name) {
  if (auto dot = volume_number_dot(name)) return name.substr(0, *dot);
  return name;
}

std::optional<SuffixMatch> match_suffix(std::string_view lower_name) {
  for (const SuffixRow& row : kSuffixes) {
    // Gives back the suffix length with its dot so callers can cut it off: 'copia.tar.gz' gives
    // TarGz and 7.
    if (lower_name.ends_with(row.suffix)) return SuffixMatch{row.format, row.suffix.size()};
  }
  return std::nullopt;
}

std::optional<Format> detect_format(const std::filesystem::path& path) {
  const auto name = platform::file_name(path);
  if (!name) return std::nullopt;
  // The name is lowered first, so 'Copia.TAR.GZ' finds '.tar.gz'. The volume number is then
  // stripped from the lowered text: 'a.ZIP.002' becomes 'a.zip', which is Zip.
  const std::string lower = platform::ascii_lower(platform::path_text(*name));
  if (auto match = match_suffix(strip_volume_number(lower))) return match->format;
  return std::nullopt;
}

std::optional<std::filesystem::path> volume_set_base(const std::filesystem::path& path) {
  const auto name = platform::file_name(path);
  // Works on the native name, not a lowered copy, so the base keeps the user's case; a name that
  // is not valid UTF-8 gives none.
  if (!name || !platform::is_valid_utf8(name->native())) return std::nullopt;
  const auto dot = volume_number_dot(name->native());
  if (!dot) return std::nullopt;
  const std::string base = name->native().substr(0, *dot);
  const auto folder = platform::parent_folder(path);
  // A path with no parent folder comes back as a bare relative name.
  return folder ? *folder / base : std::filesystem::path(base);
}

std::expected<CompressionLevel, ArchiveError> parse_level(std::string_view word) {
  const std::string lower = platform::ascii_lower(word);
  for (const auto& entry : kLevelWords) {
    if (entry.word == lower) return entry.value;
  }
  // The error carries the lower-cased word, not the text as typed.
  return std::unexpected(ArchiveError::invalid_level(lower));
}

std::expected<Format, ArchiveError> parse_format(std::string_view word) {
  const std::string lower = platform::ascii_lower(word);
  for (const auto& entry : kFormatWords) {
    if (entry.word == lower) return entry.value;
  }
  // As with levels, the refused word is lower-cased, so 'LZ4' is reported as 'lz4'.
  return std::unexpected(ArchiveError::unsupported(lower));
}

}  // namespace morvek
