// The record at the end of a self-extracting executable: the self-extractor program's
// bytes, then an archive's bytes unchanged, then these 32 bytes, which tell the program
// where the archive lies and what format it has.
//
//   offset  size  field
//        0     8  magic "KVROSFX1"
//        8     8  archive_offset  (unsigned, little-endian): where the archive starts
//       16     8  archive_length  (unsigned, little-endian): how many bytes it has
//       24     8  format_tag: the format's dotted name (tar.bz2 ...), NUL-padded
//
// A file is a self-extractor only when archive_offset + archive_length + 32 is exactly its
// size. The backend writes the record; the self-extractor reads it from its own file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/format.h"

namespace morvek {

inline constexpr size_t kSfxTrailerSize = 32;
inline constexpr std::string_view kSfxMagic = "KVROSFX1";

// What a valid trailer says.
struct SfxPayload {
  uint64_t archive_offset = 0;
  uint64_t archive_length = 0;
  // The tag's bytes as UTF-8 (invalid sequences replaced), trailing NULs removed. Not
  // checked against the formats here: see format_of_sfx_tag.
  std::string format_tag;

  friend bool operator==(const SfxPayload&, const SfxPayload&) = default;
};

// The trailer for an archive of `length` bytes of `format` placed at `offset`.
std::array<uint8_t, kSfxTrailerSize> encode_sfx_trailer(uint64_t offset, uint64_t length,
                                                        Format format);

// The payload of the last 32 bytes of a file of `file_size` bytes; none when the magic
// differs, when offset + length overflows 64 bits or + 32 is not `file_size`, or when the
// tag is empty.
std::optional<SfxPayload> decode_sfx_trailer(std::span<const uint8_t, kSfxTrailerSize> bytes,
                                             uint64_t file_size);

// Reads the trailer of the file at `path`: none when the file is shorter than a trailer or
// carries no valid one (decode_sfx_trailer). Errors: Io when the file cannot be opened (a
// FIFO or device is refused unopened), measured or read.
Result<std::optional<SfxPayload>> read_sfx_trailer(const std::filesystem::path& path);

// The format whose dotted name is exactly `tag` (case-sensitive, as written); none for
// anything else, a name the suffix table only knows as an alias ("tgz") included.
std::optional<Format> format_of_sfx_tag(std::string_view tag);

}  // namespace morvek
