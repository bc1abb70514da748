/*
 * Converts paths to wide strings and wide text back to UTF-8 so that path bytes which are not
 * valid UTF-8 survive the round trip. rar_wide_path decodes each valid UTF-8 sequence to one wide
 * character and maps every other byte to 0xE000 plus the byte, placing a single 0xFFFE mark before
 * the first mapped byte. rar_wide_text undoes the mapping only when that mark is present, joins
 * surrogate pairs, and replaces lone surrogates or values above 0x10FFFF with U+FFFD.
 * rar_entry_name also turns backslashes into slashes.
 */
#include "core/rar/rar_text.h"

#include <algorithm>
#include <cstdint>

#include "platform/path_text.h"

namespace morvek {
namespace {

constexpr char32_t kMappedMark = 0xFFFE;
constexpr char32_t kMappedBase = 0xE000;
constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Returns 0 for continuation bytes 0x80–0xBF, 0xC0, 0xC1 and 0xF5–0xFF, so these bytes are always
// mapped rather than decoded.
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Expects a validated sequence of one to four bytes; any other length is decoded as four bytes.
char32_t decode(std::string_view sequence) {
  const auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(sequence[k])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

}  // namespace

std::wstring rar_wide_path(const std::filesystem::path& path) {
  const std::string_view bytes = path.native();
  std::wstring wide;
  wide.reserve(bytes.size() + 1);
  bool marked = false;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    const size_t n = sequence_length(lead);
    // substr stops at the end, so a cut-off final sequence comes out shorter than n and gets
    // mapped. For example, "caf\xE9" gives c, a, f, then 0xFFFE and 0xE0E9.
    const std::string_view sequence = bytes.substr(i, n);
    if (n != 0 && sequence.size() == n && platform::is_valid_utf8(sequence)) {
      wide += static_cast<wchar_t>(decode(sequence));
      i += n;
      continue;
    }
    if (!marked) {
      wide += static_cast<wchar_t>(kMappedMark);
      marked = true;
    }
    wide += static_cast<wchar_t>(kMappedBase + lead);
    ++i;
  }
  return wide;
}

std::string rar_wide_text(std::wstring_view wide) {
  // A mark anywhere turns on unmapping for the whole string, including characters before the mark.
  const bool mapped = wide.find(static_cast<wchar_t>(kMappedMark)) != std::wstring_view::npos;
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const auto c = static_cast<char32_t>(wide[i]);
    if (mapped && c == kMappedMark) continue;
    // Only 0xE080–0xE0FF are turned back into bytes; other private-use characters stay as they
    // are.
    if (mapped && c >= kMappedBase + 0x80 && c <= kMappedBase + 0xFF) {
      out += static_cast<char>(c - kMappedBase);
      continue;
    }
    if (is_high_surrogate(c) && i + 1 < wide.size() &&
        is_low_surrogate(static_cast<char32_t>(wide[i + 1]))) {
      const auto low = static_cast<char32_t>(wide[i + 1]);
      // Example: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      platform::append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
      ++i;
      continue;
    }
    if (is_high_surrogate(c) || is_low_surrogate(c) || c > 0x10FFFF) {
      platform::append_utf8(out, kReplacement);
      continue;
    }
    platform::append_utf8(out, c);
  }
  // Restored raw bytes can make the result invalid UTF-8, so mapped text is passed through
  // to_valid_utf8.
  return mapped ? platform::to_valid_utf8(out) : out;
}

std::string rar_entry_name(std::wstring_view wide) {
  std::string name = rar_wide_text(wide);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace morvek
