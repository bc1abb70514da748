// The archive formats Morvek knows, the compression levels, and the pure functions that
// turn words and file names into them. Shared by every writer and reader, the backend
// and the self-extractor.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/archive_error.h"

namespace morvek {

// The numbers are fixed: they order the formats everywhere.
enum class Format : uint8_t {
  Zip = 0,
  SevenZip = 1,
  Rar = 2,
  Tar = 3,
  TarGz = 4,
  TarXz = 5,
  TarBz2 = 6,
  TarZst = 7,
  Gz = 8,
  Xz = 9,
  Bz2 = 10,
  Zst = 11,
};

inline constexpr size_t kFormatCount = 12;

// The compression stream under a compressed tar or a single-file stream.
enum class StreamCodec : uint8_t { Gzip = 0, Xz = 1, Bzip2 = 2, Zstd = 3 };

enum class CompressionLevel : uint8_t { Store = 0, Fast = 1, Balanced = 2, Max = 3 };

// The about box's display order.
inline constexpr std::array<Format, kFormatCount> kAllFormatsForDisplay = {
    Format::Zip, Format::SevenZip, Format::TarGz, Format::TarXz, Format::TarBz2, Format::Tar,
    Format::Gz,  Format::Xz,       Format::Bz2,   Format::Rar,   Format::Zst,   Format::TarZst,
};

// The id without dots used in command arguments and results: "zip", "targz", ...
std::string_view format_id(Format format);

// The dotted name used in file suffixes and messages: "zip", "tar.gz", ...
std::string_view format_extension(Format format);

// Rar, TarZst and Zst are only ever read.
bool is_read_only(Format format);

// Only Zip and SevenZip are created with a password.
bool supports_password(Format format);

// The compression stream under the format; none for Zip, SevenZip, Rar and plain Tar.
std::optional<StreamCodec> stream_codec(Format format);

// True for the single-file streams Gz, Xz, Bz2 and Zst.
bool is_single_stream(Format format);

// The format the file name announces, after a volume number (".001") is set aside. Looks
// at the name only; never touches the file.
std::optional<Format> detect_format(const std::filesystem::path& path);

// For a volume file (its name ends in '.' and three or more digits), the path of the
// whole set: same folder, name without the number. None otherwise.
std::optional<std::filesystem::path> volume_set_base(const std::filesystem::path& path);

// "store"/"fast"/"balanced"/"max" and their Spanish words, ASCII case ignored, no trimming;
// the empty word is Balanced. Anything else: InvalidLevel carrying the lower-cased word.
std::expected<CompressionLevel, ArchiveError> parse_level(std::string_view word);

// Format ids, dotted names and common aliases, ASCII case ignored, no trimming; the empty
// word is Zip. Read-only formats are accepted. Anything else: Unsupported carrying the
// lower-cased word.
std::expected<Format, ArchiveError> parse_format(std::string_view word);

// A file name with a trailing volume number set aside: the last '.' when it is not the
// first character and is followed by three or more ASCII digits cuts the name there.
std::string_view strip_volume_number(std::string_view name);

// The first suffix of the suffix table that ends `lower_name` (already lower-cased) and its
// length; none when no suffix matches.
struct SuffixMatch {
  Format format;
  size_t length;
};
std::optional<SuffixMatch> match_suffix(std::string_view lower_name);

}  // namespace morvek
