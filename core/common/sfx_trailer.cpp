/*
 * Encodes and decodes the 32-byte self-extractor trailer: the magic, then the archive's offset and
 * length as 64-bit little-endian values, then a NUL-padded format tag. read_sfx_trailer measures
 * the file, reads its last 32 bytes with positioned reads and passes them to decode_sfx_trailer.
 * The decoder accepts them only when they describe exactly the bytes that come before the trailer.
 */
#include "core/common/sfx_trailer.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

// The tag starts after the magic, offset and length (3 × 8 bytes) and runs to the end of the
// trailer.
constexpr size_t kTagOffset = 24;
constexpr size_t kTagSize = kSfxTrailerSize - kTagOffset;

// Little-endian: byte i holds bits 8i to 8i+7, so 0x0102 is written as 02 01 followed by six
// zeros.
void put_u64(uint8_t* out, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_u64(const uint8_t* in) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::array<uint8_t, kSfxTrailerSize> encode_sfx_trailer(uint64_t offset, uint64_t length,
                                                        Format format) {
  std::array<uint8_t, kSfxTrailerSize> bytes{};
  std::copy(kSfxMagic.begin(), kSfxMagic.end(), bytes.begin());
  put_u64(bytes.data() + 8, offset);
  put_u64(bytes.data() + 16, length);
  const std::string_view tag = format_extension(format);
  // Every dotted name is shorter than the field, so at least one NUL ends it.
  static_assert(kTagSize == 8);
  // Copying at most kTagSize - 1 bytes keeps the last byte of the field zero, as set by the
  // initializer.
  std::copy_n(tag.begin(), std::min(tag.size(), kTagSize - 1), bytes.begin() + kTagOffset);
  return bytes;
}

std::optional<SfxPayload> decode_sfx_trailer(std::span<const uint8_t, kSfxTrailerSize> bytes,
                                             uint64_t file_size) {
  if (!std::equal(kSfxMagic.begin(), kSfxMagic.end(), bytes.begin())) return std::nullopt;
  SfxPayload payload;
  payload.archive_offset = get_u64(bytes.data() + 8);
  payload.archive_length = get_u64(bytes.data() + 16);
  uint64_t end = 0;
  // Example: offset 100 and length 50 need a file of exactly 182 bytes, and 181 or 183 is refused.
  // The overflow test comes first, so a wrapped sum cannot pass as a small end.
  if (__builtin_add_overflow(payload.archive_offset, payload.archive_length, &end) ||
      end > file_size || file_size - end != kSfxTrailerSize) {
    return std::nullopt;
  }
  std::string_view tag(reinterpret_cast<const char*>(bytes.data() + kTagOffset), kTagSize);
  while (!tag.empty() && tag.back() == '\0') tag.remove_suffix(1);
  if (tag.empty()) return std::nullopt;
  payload.format_tag = platform::to_valid_utf8(tag);
  return payload;
}

Result<std::optional<SfxPayload>> read_sfx_trailer(const std::filesystem::path& path) {
  const auto failed = [&path](const platform::IoError& error) {
    return std::unexpected(ArchiveError(error.at(platform::path_text(path))));
  };
  auto file = platform::real_file_system().open_input(path);
  if (!file) return failed(file.error());
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) return failed(platform::IoError::from_errno(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // A file shorter than a trailer is not an error: it simply carries none.
  if (size < kSfxTrailerSize) return std::optional<SfxPayload>();
  std::array<uint8_t, kSfxTrailerSize> bytes{};
  size_t got = 0;
  // read_at may return fewer bytes than asked for, so each pass continues at the offset already
  // reached.
  while (got < bytes.size()) {
    const auto n = file->read_at(size - kSfxTrailerSize + got, std::span(bytes).subspan(got));
    if (!n) return failed(n.error());
    if (*n == 0) break;  // the file shrank since it was measured
    got += *n;
  }
  if (got < bytes.size()) return std::optional<SfxPayload>();
  return decode_sfx_trailer(bytes, size);
}

std::optional<Format> format_of_sfx_tag(std::string_view tag) {
  for (size_t i = 0; i < kFormatCount; ++i) {
    const auto format = static_cast<Format>(i);
    if (format_extension(format) == tag) return format;
  }
  return std::nullopt;
}

}  // namespace morvek
